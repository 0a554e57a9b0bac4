#include "grpc/transfer.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "common/format.h"
#include "config/config.h"
#include "define/counters.h"
#include "grpc/connection.h"
#include "grpc/dialoptions.h"
#include "grpc/format.h"
#include "talvern/log/log.h"
#include "talvern/utils/nameservice/name_container.h"

namespace agent::grpc {
namespace {

// Lends the caller's values to a request's repeated field for one call: the
// two swap contents (pointer swaps, no copies) and swap back on leaving.
template <typename Field>
class LentValues {
 public:
  LentValues(Field& values, Field& requestField) : values_(values), requestField_(requestField) {
    requestField_.Swap(&values_);
  }
  ~LentValues() { requestField_.Swap(&values_); }
  LentValues(const LentValues&) = delete;
  LentValues& operator=(const LentValues&) = delete;

 private:
  Field& values_;
  Field& requestField_;
};

std::optional<std::string> InstanceAddress(const std::string& shortName, std::string_view failureLine) {
  auto instance = nameservice::GetInstance(shortName);
  if (!instance) {
    log::ERROR(failureLine);
    return std::nullopt;
  }
  return fmt::format("{}:{}", instance->ip, instance->port);
}

// A request of the agent's own, its values still to be lent.
template <typename Request>
Request OwnRequest() {
  Request request;
  request.set_ip(config::Config()->ip);
  request.set_sessionid(NewSessionId());
  request.set_token(AgentToken());
  return request;
}

constexpr std::string_view kUpdateMethod = "/quorvex3.Transfer/Update";
constexpr std::string_view kStringUpdateMethod = "/quorvex3.Transfer/StringUpdate";

std::chrono::seconds CallTimeout() { return std::chrono::seconds(config::Config()->transfer.timeout); }

// One call with a deadline of transfer.timeout seconds from now; a failed
// call's error is its status (StatusError).
template <typename Response>
Result<Response> Call(Channel& channel, std::string_view method, const google::protobuf::MessageLite& request) {
  Response response;
  const auto deadline = std::chrono::steady_clock::now() + CallTimeout();
  if (auto status = channel.Call(method, request, response, deadline); !status.ok()) {
    return std::unexpected(StatusError(status));
  }
  return response;
}

// What tells apart the update paths that dial a connection for each call:
// where they send and the tag of their log lines.
struct DialledPath {
  std::string_view tag;  // the log lines' "[grpc][...]"
  std::optional<std::string> (*address)(std::string_view failureLine);
  std::string_view addressFailureLine;
  const char* noAddressError;
};

const DialledPath kGrayUpdate{
    .tag = "[grpc][UpdateGary]",
    .address = GrayAddress,
    .addressFailureLine = "[grpc][UpdateGary] get transfer addr from zk failed:",
    .noAddressError = "get UpdateGary addr from zk failed",
};

const DialledPath kStringUpdate{
    .tag = "[grpc][StringUpdate]",
    .address = MainAddress,
    .addressFailureLine = "[grpc][StringUpdate] get transfer addr from zk failed:",
    .noAddressError = "get transfer addr from zk failed",
};

// Sends the agent's own values over a connection dialled for this call and
// logs the request (as `requestText` shows it) and the response.
template <typename Request, typename Response, typename Values, typename RequestText>
Result<> DialledUpdate(const DialledPath& path, Values& values, std::string_view method, RequestText requestText) {
  auto address = path.address(path.addressFailureLine);
  if (!address) return Fail(path.noAddressError);
  auto channel = Dial(*address, ProxyUse::kFromEnvironment);
  if (!channel) {
    log::ERRORF("{} connection to transfer {} failed: {}", path.tag, *address, channel.error());
    return std::unexpected(channel.error());
  }

  auto request = OwnRequest<Request>();
  LentValues lent(values, *request.mutable_metricvalues());
  log::INFOF("{} request to transfer: {},body: {}", path.tag, *address, LazyText{[&] { return requestText(request); }});
  auto response = Call<Response>(**channel, method, request);
  if (!response) {
    log::ERRORF("{} sender to transfer: {} failed: {}", path.tag, *address, response.error());
    return std::unexpected(response.error());
  }
  log::INFOF("{} response from transfer: {},body: {}", path.tag, *address,
             LazyText{[&] { return ResponseJson(*response); }});
  return {};
}

}  // namespace

// A random (version 4) UUID in its lower-case text form. The bytes come from
// getrandom, drawn for sixteen ids at a time by each thread: one system call
// per sixteen requests (libuuid's generator also reseeds its fallback from
// the process and user ids on every call, six system calls per request).
std::string NewSessionId() {
  constexpr size_t kIdBytes = 16;
  thread_local std::array<uint8_t, 16 * kIdBytes> pool{};
  thread_local size_t used = pool.size();
  if (used == pool.size()) {
    for (size_t filled = 0; filled < pool.size();) {
      ssize_t got = getrandom(pool.data() + filled, pool.size() - filled, 0);
      if (got > 0) {
        filled += static_cast<size_t>(got);
      } else if (errno != EINTR) {
        break;  // cannot happen on the kernels the agent runs on; the ids stay well formed
      }
    }
    used = 0;
  }
  std::array<uint8_t, kIdBytes> id{};
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), kIdBytes, id.begin());
  used += kIdBytes;
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text = common::HexOf(id);
  for (size_t dash : {8, 13, 18, 23}) text.insert(dash, 1, '-');
  return text;
}

std::string AgentToken() {
  std::string configured = config::Config()->transfer.token;
  return configured.empty() ? std::string(AGENT_DEFAULT_TOKEN) : configured;
}

std::optional<std::string> MainAddress(std::string_view failureLine) {
  std::string fixed = config::Config()->transfer.addr;
  if (!fixed.empty()) return fixed;
  return InstanceAddress("transferns", failureLine);
}

std::optional<std::string> GrayAddress(std::string_view failureLine) {
  return InstanceAddress("transfergray", failureLine);
}

Result<quorvex3::TransferResponse> CallUpdate(Channel& channel, const quorvex3::TransferRequest& request) {
  return Call<quorvex3::TransferResponse>(channel, kUpdateMethod, request);
}

Result<> Update(MetricBatch& values, int retry) {
  if (values.empty()) return {};
  auto address = MainAddress("[grpc][Update] get transfer addr from zk failed:");
  if (!address) return Fail("get transfer addr from zk failed");

  auto borrowed = GGrpcCache.GetOneConn(*address, CallTimeout());
  if (!borrowed) {
    log::ERRORF("[grpc][Update] connect to transfer failed, add:{}, error:{}\n", *address, borrowed.error());
    return std::unexpected(borrowed.error());
  }
  const std::string used = borrowed->existedAddr.empty() ? *address : borrowed->existedAddr;
  GiveBackOnExit giveBack(borrowed->conn);
  if (borrowed->isNewCreated) CountTransferConnCreated();

  auto request = OwnRequest<quorvex3::TransferRequest>();
  LentValues lent(values, *request.mutable_metricvalues());
  if (retry == 0) {
    log::DEBUGF("[grpc][Update] request to transfer: {},body: {}", used,
                LazyText{[&] { return RequestText(request); }});
  }
  auto response = CallUpdate(*borrowed->conn.C, request);
  if (!response) {
    log::ERRORF("[grpc][Update] sender to transfer: {} failed: {}", used, response.error());
    // The connections to this server go, so that the next attempt takes an
    // address anew, unless the server refused the values for what they hold:
    // it is healthy, and the batch is sent again in halves at once.
    const auto code = static_cast<StatusCode>(response.error().code());
    if (code != StatusCode::kInvalidArgument && code != StatusCode::kOutOfRange) GGrpcCache.ClearConn({used});
    return std::unexpected(response.error());
  }
  define::TransferSuccessNum += request.metricvalues_size();
  define::TransferCurrentLatency = response->latency();
  define::RaiseMax(define::TransferMaxLatency, response->latency());
  log::DEBUGF("[grpc][Update] response from transfer: {},body: {}", used,
              LazyText{[&] { return ResponseJson(*response); }});
  return {};
}

Result<> UpdateGary(MetricBatch& values) {
  return DialledUpdate<quorvex3::TransferRequest, quorvex3::TransferResponse>(
      kGrayUpdate, values, kUpdateMethod, [](quorvex3::TransferRequest& request) { return RequestText(request); });
}

Result<> StringUpdate(StringBatch& values) {
  return DialledUpdate<quorvex3::TransferStringRequest, quorvex3::TransferStringResponse>(
      kStringUpdate, values, kStringUpdateMethod,
      [](quorvex3::TransferStringRequest& request) { return StringRequestDigest(request); });
}

}  // namespace agent::grpc
