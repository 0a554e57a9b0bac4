// Shared by the tests of the gRPC clients and the heartbeat loops: an
// in-process Transfer/HeartBeater server on 127.0.0.1, a file log captured in
// a temporary directory, and helpers that set the configuration and the name
// service.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/file.h"
#include "config/config.h"
#include "grpc/connection.h"
#include "quorvex3/heartbeat.grpc.pb.h"
#include "quorvex3/transfer.grpc.pb.h"
#include "support/lines.h"
#include "talvern/log/log.h"
#include "talvern/utils/nameservice/name_container.h"

namespace agent::grpc::testing {

// Both services of the agent's servers. Every request is recorded; a test
// replaces the handler of a method to answer differently.
class FakeServer final : public quorvex3::Transfer::Service, public quorvex3::HeartBeater::Service {
 public:
  template <typename Request, typename Response>
  using Handler = std::function<::grpc::Status(const Request&, Response*)>;

  // With `maxIdleMs`, the server closes a connection that stayed idle that long.
  explicit FakeServer(int maxIdleMs = 0,
                      std::shared_ptr<::grpc::ServerCredentials> credentials = ::grpc::InsecureServerCredentials()) {
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
    if (maxIdleMs > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, maxIdleMs);
    builder.RegisterService(static_cast<quorvex3::Transfer::Service*>(this));
    builder.RegisterService(static_cast<quorvex3::HeartBeater::Service*>(this));
    server_ = builder.BuildAndStart();
  }
  ~FakeServer() override {
    release_.set_value();  // lets a hanging handler return
    server_->Shutdown(std::chrono::system_clock::now());
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Handlers: replace before the first call.
  Handler<quorvex3::TransferRequest, quorvex3::TransferResponse> onUpdate = [](const quorvex3::TransferRequest& request,
                                                                               quorvex3::TransferResponse* response) {
    response->set_total(request.metricvalues_size());
    response->set_sessionid(request.sessionid());
    return ::grpc::Status::OK;
  };
  Handler<quorvex3::HeartbeatAliveRequest, quorvex3::HeartbeatAliveResponse> onAlive =
      [](const quorvex3::HeartbeatAliveRequest& request, quorvex3::HeartbeatAliveResponse* response) {
        response->set_ip(request.ip());
        response->set_count(request.count());
        response->set_timestamp(request.timestamp());
        return ::grpc::Status::OK;
      };
  Handler<quorvex3::ReportVersionRequest, quorvex3::ReportVersionResponse> onVersion =
      [](const quorvex3::ReportVersionRequest& request, quorvex3::ReportVersionResponse* response) {
        response->set_sessionid(request.sessionid());
        return ::grpc::Status::OK;
      };
  Handler<quorvex3::MonitorItemsRequest, quorvex3::MonitorItemsResponse> onItems =
      [](const quorvex3::MonitorItemsRequest&, quorvex3::MonitorItemsResponse*) { return ::grpc::Status::OK; };
  Handler<quorvex3::KernelLogConfRequest, quorvex3::KernelLogConfResponse> onKlog =
      [](const quorvex3::KernelLogConfRequest&, quorvex3::KernelLogConfResponse*) { return ::grpc::Status::OK; };

  // Blocks a handler until the server is destroyed (at most 30 seconds).
  void Hang() { release_future_.wait_for(std::chrono::seconds(30)); }

  std::vector<quorvex3::TransferRequest> updates() const { return copy(updates_); }
  std::vector<quorvex3::TransferStringRequest> stringUpdates() const { return copy(stringUpdates_); }
  std::vector<quorvex3::HeartbeatAliveRequest> alives() const { return copy(alives_); }
  std::vector<quorvex3::ReportVersionRequest> versions() const { return copy(versions_); }
  std::vector<quorvex3::MonitorItemsRequest> items() const { return copy(items_); }
  std::vector<quorvex3::KernelLogConfRequest> klogs() const { return copy(klogs_); }

  ::grpc::Status Update(::grpc::ServerContext*, const quorvex3::TransferRequest* request,
                        quorvex3::TransferResponse* response) override {
    record(updates_, *request);
    return onUpdate(*request, response);
  }
  ::grpc::Status StringUpdate(::grpc::ServerContext*, const quorvex3::TransferStringRequest* request,
                              quorvex3::TransferStringResponse* response) override {
    record(stringUpdates_, *request);
    response->set_total(request->metricvalues_size());
    return ::grpc::Status::OK;
  }
  ::grpc::Status HeartbeatAlive(::grpc::ServerContext*, const quorvex3::HeartbeatAliveRequest* request,
                                quorvex3::HeartbeatAliveResponse* response) override {
    record(alives_, *request);
    return onAlive(*request, response);
  }
  ::grpc::Status ReportVersion(::grpc::ServerContext*, const quorvex3::ReportVersionRequest* request,
                               quorvex3::ReportVersionResponse* response) override {
    record(versions_, *request);
    return onVersion(*request, response);
  }
  ::grpc::Status MonitorItems(::grpc::ServerContext*, const quorvex3::MonitorItemsRequest* request,
                              quorvex3::MonitorItemsResponse* response) override {
    record(items_, *request);
    return onItems(*request, response);
  }
  ::grpc::Status KernelLogConf(::grpc::ServerContext*, const quorvex3::KernelLogConfRequest* request,
                               quorvex3::KernelLogConfResponse* response) override {
    record(klogs_, *request);
    return onKlog(*request, response);
  }

 private:
  template <typename T>
  void record(std::vector<T>& list, const T& request) {
    std::lock_guard lock(mu_);
    list.push_back(request);
  }
  template <typename T>
  std::vector<T> copy(const std::vector<T>& list) const {
    std::lock_guard lock(mu_);
    return list;
  }

  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
  mutable std::mutex mu_;
  std::vector<quorvex3::TransferRequest> updates_;
  std::vector<quorvex3::TransferStringRequest> stringUpdates_;
  std::vector<quorvex3::HeartbeatAliveRequest> alives_;
  std::vector<quorvex3::ReportVersionRequest> versions_;
  std::vector<quorvex3::MonitorItemsRequest> items_;
  std::vector<quorvex3::KernelLogConfRequest> klogs_;
};

// Whether `text` has the shape of `shape`: '9' stands for a decimal digit,
// 'f' for a lower-case hexadecimal digit, anything else for itself.
inline bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool fits = shape[i] == '9' ? digit : shape[i] == 'f' ? digit || (c >= 'a' && c <= 'f') : c == shape[i];
    if (!fits) return false;
  }
  return true;
}

// A random (version 4) UUID in canonical lower-case text.
inline bool IsSessionId(std::string_view text) {
  return HasShape(text, "ffffffff-ffff-4fff-ffff-ffffffffffff") && std::string_view("89ab").contains(text[19]);
}

// A listening TCP socket on 127.0.0.1 at a free port (fd -1 when that fails).
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
inline LoopbackListener ListenOnLoopback() {
  LoopbackListener listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 4) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener.fd >= 0) ::close(listener.fd);
    return {};
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

// A port on 127.0.0.1 that nothing listens on.
inline std::string ClosedAddress() {
  FakeServer server;
  return server.address();  // closed once the server is gone
}

// Fills a short name of the process-wide name service with "ip:port" texts.
inline void SetNames(const std::string& shortName, const std::vector<std::string>& addresses) {
  std::vector<std::string> paths;
  std::vector<std::shared_ptr<const nameservice::NameNodeContent>> contents;
  for (const auto& address : addresses) {
    auto node = std::make_shared<nameservice::NameNodeContent>();
    const size_t colon = address.rfind(':');
    node->set_ip(address.substr(0, colon));
    node->set_port(static_cast<uint32_t>(std::stoul(address.substr(colon + 1))));
    paths.push_back("/test/" + shortName + "/" + address);
    contents.push_back(std::move(node));
  }
  nameservice::nameContainer().SetNameBatch(shortName, paths, contents);
}

// Each test starts with a DEBUG file log of its own, a configuration with the
// agent's IP and one-second deadlines, and transfer.addr unset.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "grpc_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    logDir_ = pattern;
    log::InitLogger(logDir_, "grpc_", ".log", 0, "DEBUG");
    config::GlobalConfig record;
    record.ip = "10.9.8.7";
    record.transfer.timeout = 1;
    record.heartbeat.timeout = 1;
    config::SetConfig(record);
    EmptyPools();
  }
  void TearDown() override {
    EmptyPools();
    log::Flush();
    std::error_code ignored;
    std::filesystem::remove_all(logDir_, ignored);
  }

  // The process-wide pools may hold connections of an earlier test's server.
  static void EmptyPools() {
    for (auto* pool : {&GGrpcCache, &HbsGrpcCache}) {
      std::vector<std::string> addresses;
      for (const auto& [address, count] : pool->GetConnNums()) addresses.push_back(address);
      pool->ClearConn(addresses);
    }
  }

  static void Configure(const std::function<void(config::GlobalConfig&)>& change) { config::UpdateConfig(change); }

  // Every line logged so far.
  std::vector<std::string> LogLines() const {
    log::Flush();
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(logDir_)) {
      for (auto& line : testing_::Lines(common::file::ToString(entry.path().string()).value_or(""))) {
        lines.push_back(std::move(line));
      }
    }
    return lines;
  }

  // The lines that contain `text`.
  std::vector<std::string> LogLinesWith(const std::string& text) const {
    std::vector<std::string> found;
    for (auto& line : LogLines()) {
      if (line.find(text) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }

  void ExpectNoLineContains(const std::string& text) const {
    for (const auto& line : LogLines()) EXPECT_EQ(line.find(text), std::string::npos) << line;
  }

  std::string logDir_;
};

}  // namespace agent::grpc::testing
