// test_server: a stand-in for the transfer and heartbeat servers, for tests and
// local runs. It serves the gRPC services Transfer and HeartBeater on
// 127.0.0.1, records every request, and behaves as it is told.
//
//   test_server [--port N] [--record FILE] [--control FILE]
//               [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
//               [--zk HOST:PORT --register PATH...]
//               [--fail METHOD]... [--hang METHOD]... [--invalid N] [--latency N]
//               [--item JSON]... [--process NAME[:TYPE]]... [--monitor-port N]... [--klog JSON]...
//
// The first line on standard output is "listening 127.0.0.1:<port>" (port 0
// picks a free one); then one summary line per request, and "registered <node>"
// for every ZooKeeper node created. --record appends one JSON line per request:
// {"method":"Update","request":{...}} with the request in its JSON form, and
// "answer": "fail", "hang" or "refuse" when the call was not answered normally.
//
// Behaviour comes from a control document. The flags give its start values;
// the --control file, read again on every call, replaces them key by key:
//   "fail": ["Update", ...]   methods that answer UNAVAILABLE ("*": every method)
//   "hang": ["MonitorItems"]  methods that answer only after the caller gave up
//   "refuse": ["sys.host.x"]  Update answers INVALID_ARGUMENT to a request holding a value of these metrics
//   "invalid": 3, "latency": 12          Invalid and Latency of transfer replies
//   "MonitorItems": [{"Id": 1, "ScriptName": "a.sh", ...}]          handed out by
//   "MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}] MonitorItems
//   "MonitorPorts": [22]
//   "KlogConfs": [{"Id": 1, "Name": "oom", "Content": "Out of memory", "ShortName": "oom"}]
//
// With --zk, the server registers under every --register path an ephemeral
// child whose data is a quorvex3.NameNodeContent {ip: "127.0.0.1", port}; the
// registration is made again when the ZooKeeper session expires. SIGTERM and
// SIGINT remove the registration and stop the server.
//
// With --tls-cert and --tls-key (PEM) the server speaks TLS only; with
// --tls-client-ca as well, every client must present a certificate signed by
// that authority. tools/test_certs writes a set for local runs.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <grpcpp/grpcpp.h>
#include <zookeeper/zookeeper.h>
#include <nlohmann/json.hpp>

#include "quorvex3/heartbeat.grpc.pb.h"
#include "quorvex3/namenode.pb.h"
#include "quorvex3/transfer.grpc.pb.h"

namespace {

using nlohmann::json;

constexpr const char kHost[] = "127.0.0.1";

struct Options {
  int port = 0;
  std::string recordPath;
  std::string controlPath;
  std::string zk;
  std::vector<std::string> registerPaths;
  std::string tlsCert, tlsKey, tlsClientCa;  // PEM files; plaintext without a certificate
  json start = json::object();               // the control document's start values
};

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr,
               "test_server: %s\n"
               "usage: test_server [--port N] [--record FILE] [--control FILE] [--zk HOST:PORT --register PATH...]\n"
               "                   [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n"
               "                   [--fail METHOD]... [--hang METHOD]... [--invalid N] [--latency N]\n"
               "                   [--item JSON]... [--process NAME[:TYPE]]... [--monitor-port N]...\n"
               "                   [--klog JSON]...\n",
               problem.c_str());
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
}

int64_t ParseInt(const std::string& flag, std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    Usage(fmt::format("{} needs a number, got \"{}\"", flag, text));
  }
  return value;
}

json ParseJson(const std::string& flag, const std::string& text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) Usage(fmt::format("{} needs JSON, got \"{}\"", flag, text));
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage("missing value after " + flag);
    const std::string value = argv[++i];
    if (flag == "--port") {
      options.port = static_cast<int>(ParseInt(flag, value));
    } else if (flag == "--record") {
      options.recordPath = value;
    } else if (flag == "--control") {
      options.controlPath = value;
    } else if (flag == "--zk") {
      options.zk = value;
    } else if (flag == "--register") {
      options.registerPaths.push_back(value);
    } else if (flag == "--tls-cert") {
      options.tlsCert = value;
    } else if (flag == "--tls-key") {
      options.tlsKey = value;
    } else if (flag == "--tls-client-ca") {
      options.tlsClientCa = value;
    } else if (flag == "--fail" || flag == "--hang") {
      options.start[flag.substr(2)].push_back(value);
    } else if (flag == "--invalid" || flag == "--latency") {
      options.start[flag.substr(2)] = ParseInt(flag, value);
    } else if (flag == "--item") {
      options.start["MonitorItems"].push_back(ParseJson(flag, value));
    } else if (flag == "--process") {
      const size_t colon = value.find(':');
      json process = {{"ProcessName", value.substr(0, colon)}};
      if (colon != std::string::npos) process["ProcessType"] = ParseInt(flag, value.substr(colon + 1));
      options.start["MonitorProcesses"].push_back(process);
    } else if (flag == "--monitor-port") {
      options.start["MonitorPorts"].push_back(ParseInt(flag, value));
    } else if (flag == "--klog") {
      options.start["KlogConfs"].push_back(ParseJson(flag, value));
    } else {
      Usage("unknown flag " + flag);
    }
  }
  if (!options.registerPaths.empty() && options.zk.empty()) Usage("--register needs --zk");
  if (options.tlsCert.empty() != options.tlsKey.empty()) Usage("--tls-cert and --tls-key go together");
  if (!options.tlsClientCa.empty() && options.tlsCert.empty()) Usage("--tls-client-ca needs --tls-cert and --tls-key");
  return options;
}

std::string ReadPem(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  if (!file || !(text << file.rdbuf())) {
    std::fprintf(stderr, "test_server: cannot read %s\n", path.c_str());
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): while reading the command line, before any thread starts
  }
  return text.str();
}

std::shared_ptr<grpc::ServerCredentials> Credentials(const Options& options) {
  if (options.tlsCert.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions tls(options.tlsClientCa.empty()
                                            ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                            : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_key_cert_pairs.push_back({ReadPem(options.tlsKey), ReadPem(options.tlsCert)});
  if (!options.tlsClientCa.empty()) tls.pem_root_certs = ReadPem(options.tlsClientCa);
  return grpc::SslServerCredentials(tls);
}

// The control document: the start values with the control file's keys over them.
class Control {
 public:
  Control(json start, std::string path) : start_(std::move(start)), path_(std::move(path)) {}

  json Current() const {
    json current = start_;
    if (path_.empty()) return current;
    std::ifstream file(path_);
    if (!file) return current;  // no file yet: the start values
    std::stringstream text;
    text << file.rdbuf();
    json overrides = json::parse(text.str(), nullptr, false);
    if (!overrides.is_object()) {
      std::fprintf(stderr, "test_server: control file %s is not a JSON object; using the start values\n",
                   path_.c_str());
      return current;
    }
    for (auto& [key, value] : overrides.items()) current[key] = value;
    return current;
  }

  // Whether the list under `key` names `method` or "*".
  static bool Lists(const json& control, const char* key, std::string_view method) {
    auto list = control.find(key);
    if (list == control.end() || !list->is_array()) return false;
    for (const auto& name : *list) {
      if (name == method || name == "*") return true;
    }
    return false;
  }

 private:
  json start_;
  std::string path_;
};

// The request as the transfer servers read it: their schema declares as
// string the texts that the agent's declares as bytes (the same on the wire),
// and protobuf's JSON would show bytes in base64.
std::string PeerJson(const google::protobuf::Message& request) {
  using google::protobuf::DescriptorPool;
  using google::protobuf::FieldDescriptorProto;
  using google::protobuf::FileDescriptorProto;
  static const DescriptorPool* pool = [] {
    auto* peer = new DescriptorPool;
    for (const auto* file :
         {quorvex3::TransferRequest::descriptor()->file(), quorvex3::HeartbeatAliveRequest::descriptor()->file()}) {
      FileDescriptorProto proto;
      file->CopyTo(&proto);
      auto toStrings = [](auto& self, google::protobuf::DescriptorProto& message) -> void {
        for (auto& field : *message.mutable_field()) {
          if (field.type() == FieldDescriptorProto::TYPE_BYTES) field.set_type(FieldDescriptorProto::TYPE_STRING);
        }
        for (auto& nested : *message.mutable_nested_type()) self(self, nested);
      };
      for (auto& message : *proto.mutable_message_type()) toStrings(toStrings, message);
      peer->BuildFile(proto);
    }
    return peer;
  }();
  static const std::unique_ptr<google::protobuf::util::TypeResolver> resolver(
      google::protobuf::util::NewTypeResolverForDescriptorPool("type.googleapis.com", pool));
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;  // "MetricValues", not "metricValues"
  std::string body;
  const std::string type = "type.googleapis.com/" + request.GetDescriptor()->full_name();
  if (!google::protobuf::util::BinaryToJsonString(resolver.get(), type, request.SerializeAsString(), &body, options)
           .ok()) {
    return "null";
  }
  return body;
}

// Writes the record file and the summary lines.
class Recorder {
 public:
  explicit Recorder(const std::string& path) {
    if (path.empty()) return;
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) {
      std::perror(("test_server: open " + path).c_str());
      std::exit(1);  // NOLINT(concurrency-mt-unsafe): while setting up, before any thread starts
    }
  }
  ~Recorder() {
    if (file_ != nullptr) std::fclose(file_);
  }

  // `answer` is "fail" or "hang" when the call was not answered normally.
  void Record(std::string_view method, const google::protobuf::Message& request, const std::string& summary,
              std::string_view answer) {
    const std::string body = PeerJson(request);
    std::lock_guard lock(mu_);
    if (file_ != nullptr) {
      const std::string answered = answer.empty() ? "" : fmt::format(",\"answer\":\"{}\"", answer);
      fmt::print(file_, "{{\"method\":\"{}\",\"request\":{}{}}}\n", method, body, answered);
      std::fflush(file_);
    }
    WriteLine(summary);
  }

  // A line on standard output.
  void Print(const std::string& line) {
    std::lock_guard lock(mu_);
    WriteLine(line);
  }

 private:
  static void WriteLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);  // readers follow the output while the server runs
  }

  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

// What both services share: the control document and the recorder.
class Behaviour {
 public:
  Behaviour(Control control, Recorder& recorder) : control_(std::move(control)), recorder_(recorder) {}

  // Records the call, then fails, hangs or answers with `answer(control)`.
  template <typename Answer>
  // `refused` names what the request holds that the control document refuses ("": nothing).
  grpc::Status Handle(std::string_view method, grpc::ServerContext* context, const google::protobuf::Message& request,
                      const std::string& summary, Answer answer,
                      const std::function<std::string(const json&)>& refused = nullptr) {
    const json control = control_.Current();
    const bool fail = Control::Lists(control, "fail", method);
    const bool hang = !fail && Control::Lists(control, "hang", method);
    const std::string refusal = fail || hang || !refused ? "" : refused(control);
    const std::string_view outcome = fail ? "fail" : hang ? "hang" : !refusal.empty() ? "refuse" : "";
    recorder_.Record(method, request, summary + (outcome.empty() ? "" : fmt::format(" -> {}", outcome)), outcome);
    if (fail) return {grpc::StatusCode::UNAVAILABLE, fmt::format("test server told to fail {}", method)};
    if (!refusal.empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "test server refuses " + refusal};
    if (hang) {
      // The caller's deadline, or the server's shutdown, cancels the call.
      while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "test server hung"};
    }
    try {
      return answer(control);
    } catch (const json::exception& e) {
      return {grpc::StatusCode::INTERNAL, fmt::format("test server: bad control document: {}", e.what())};
    }
  }

 private:
  Control control_;
  Recorder& recorder_;
};

// Fills `response` from the control document's values under `keys`.
grpc::Status HandOut(const json& control, std::initializer_list<const char*> keys,
                     google::protobuf::Message* response) {
  json handout = json::object();
  for (const char* key : keys) {
    if (control.contains(key)) handout[key] = control[key];
  }
  auto status = google::protobuf::util::JsonStringToMessage(handout.dump(), response);
  if (!status.ok()) return {grpc::StatusCode::INTERNAL, "test server: bad hand-out: " + status.ToString()};
  return grpc::Status::OK;
}

template <typename Response>
void FillTransferResponse(const json& control, int64_t total, const std::string& sessionId, Response* response) {
  response->set_total(total);
  response->set_invalid(control.value("invalid", int64_t{0}));
  response->set_latency(control.value("latency", int64_t{0}));
  response->set_sessionid(sessionId);
}

class TransferService final : public quorvex3::Transfer::Service {
 public:
  explicit TransferService(Behaviour& behaviour) : behaviour_(behaviour) {}

  grpc::Status Update(grpc::ServerContext* context, const quorvex3::TransferRequest* request,
                      quorvex3::TransferResponse* response) override {
    return behaviour_.Handle(
        "Update", context, *request, fmt::format("Update ip={} values={}", request->ip(), request->metricvalues_size()),
        [&](const json& control) {
          FillTransferResponse(control, request->metricvalues_size(), request->sessionid(), response);
          return grpc::Status::OK;
        },
        [&](const json& control) -> std::string {
          for (const auto& value : request->metricvalues()) {
            if (Control::Lists(control, "refuse", value.metric())) return value.metric();
          }
          return "";
        });
  }

  grpc::Status StringUpdate(grpc::ServerContext* context, const quorvex3::TransferStringRequest* request,
                            quorvex3::TransferStringResponse* response) override {
    return behaviour_.Handle("StringUpdate", context, *request,
                             fmt::format("StringUpdate ip={} values={}", request->ip(), request->metricvalues_size()),
                             [&](const json& control) {
                               FillTransferResponse(control, request->metricvalues_size(), request->sessionid(),
                                                    response);
                               return grpc::Status::OK;
                             });
  }

 private:
  Behaviour& behaviour_;
};

class HeartBeaterService final : public quorvex3::HeartBeater::Service {
 public:
  explicit HeartBeaterService(Behaviour& behaviour) : behaviour_(behaviour) {}

  grpc::Status HeartbeatAlive(grpc::ServerContext* context, const quorvex3::HeartbeatAliveRequest* request,
                              quorvex3::HeartbeatAliveResponse* response) override {
    return behaviour_.Handle("HeartbeatAlive", context, *request,
                             fmt::format("HeartbeatAlive ip={} count={}", request->ip(), request->count()),
                             [&](const json&) {
                               response->set_ip(request->ip());
                               response->set_count(request->count());
                               response->set_timestamp(std::time(nullptr));
                               return grpc::Status::OK;
                             });
  }

  grpc::Status ReportVersion(grpc::ServerContext* context, const quorvex3::ReportVersionRequest* request,
                             quorvex3::ReportVersionResponse* response) override {
    return behaviour_.Handle("ReportVersion", context, *request,
                             fmt::format("ReportVersion ip={} version={}", request->ip(), request->version()),
                             [&](const json&) {
                               response->set_sessionid(request->sessionid());
                               return grpc::Status::OK;
                             });
  }

  grpc::Status MonitorItems(grpc::ServerContext* context, const quorvex3::MonitorItemsRequest* request,
                            quorvex3::MonitorItemsResponse* response) override {
    return behaviour_.Handle(
        "MonitorItems", context, *request, fmt::format("MonitorItems ip={}", request->ip()), [&](const json& control) {
          auto status = HandOut(control, {"MonitorItems", "MonitorProcesses", "MonitorPorts"}, response);
          response->set_sessionid(request->sessionid());
          return status;
        });
  }

  grpc::Status KernelLogConf(grpc::ServerContext* context, const quorvex3::KernelLogConfRequest* request,
                             quorvex3::KernelLogConfResponse* response) override {
    return behaviour_.Handle("KernelLogConf", context, *request, fmt::format("KernelLogConf ip={}", request->ip()),
                             [&](const json& control) {
                               auto status = HandOut(control, {"KlogConfs"}, response);
                               response->set_sessionid(request->sessionid());
                               return status;
                             });
  }

 private:
  Behaviour& behaviour_;
};

// Keeps an ephemeral node under each service path while the server runs,
// registering again after a session expiry.
class ZkRegistration {
 public:
  ZkRegistration(std::string hosts, std::vector<std::string> paths, int port, Recorder& recorder)
      : hosts_(std::move(hosts)),
        paths_(std::move(paths)),
        nodeName_(fmt::format("{}:{}", kHost, port)),
        recorder_(recorder) {
    quorvex3::NameNodeContent content;
    content.set_ip(kHost);
    content.set_port(static_cast<uint32_t>(port));
    data_ = content.SerializeAsString();
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    thread_ = std::thread([this] { Run(); });
  }

  // Closing the session removes the ephemeral nodes at once.
  ~ZkRegistration() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  static void Watcher(zhandle_t*, int type, int state, const char*, void* context) {
    if (type != ZOO_SESSION_EVENT) return;
    auto* self = static_cast<ZkRegistration*>(context);
    {
      std::lock_guard lock(self->mu_);
      self->state_ = state;
    }
    self->changed_.notify_all();
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      state_ = 0;
      zhandle_t* zh = zookeeper_init(hosts_.c_str(), Watcher, 10000, nullptr, this, 0);
      if (zh == nullptr) {
        std::fprintf(stderr, "test_server: zookeeper_init %s failed\n", hosts_.c_str());
        return;
      }
      const bool connected = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        return stopping_ || state_ == ZOO_CONNECTED_STATE || state_ == ZOO_EXPIRED_SESSION_STATE;
      });
      if (connected && state_ == ZOO_CONNECTED_STATE) {
        lock.unlock();
        const bool registered = RegisterAll(zh);
        lock.lock();
        if (registered) changed_.wait(lock, [&] { return stopping_ || state_ == ZOO_EXPIRED_SESSION_STATE; });
      } else if (!stopping_) {
        std::fprintf(stderr, "test_server: no ZooKeeper session with %s; trying again\n", hosts_.c_str());
      }
      lock.unlock();
      zookeeper_close(zh);
      lock.lock();
      if (!stopping_) changed_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    }
  }

  bool RegisterAll(zhandle_t* zh) {
    for (const auto& path : paths_) {
      // Create the missing parents one level at a time.
      for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        const int rc = zoo_create(zh, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT, nullptr, 0);
        if (rc != ZOK && rc != ZNODEEXISTS) return Failed("create " + parent, rc);
        if (slash == std::string::npos) break;
      }
      const std::string prefix = fmt::format("{}/{}-", path, nodeName_);
      char created[1024] = {};
      const int rc = zoo_create(zh, prefix.c_str(), data_.data(), static_cast<int>(data_.size()), &ZOO_OPEN_ACL_UNSAFE,
                                ZOO_EPHEMERAL_SEQUENTIAL, created, sizeof created - 1);
      if (rc != ZOK) return Failed("create " + prefix, rc);
      recorder_.Print(fmt::format("registered {}", created));
    }
    return true;
  }

  static bool Failed(const std::string& what, int rc) {
    std::fprintf(stderr, "test_server: ZooKeeper %s failed: %s\n", what.c_str(), zerror(rc));
    return false;
  }

  std::string hosts_;
  std::vector<std::string> paths_;
  std::string nodeName_;  // children are "127.0.0.1:<port>-<sequence>"
  std::string data_;
  Recorder& recorder_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int state_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  // Every thread started from here on leaves SIGTERM and SIGINT to sigwait
  // below, even when the parent had them ignored (a script's background job).
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Recorder recorder(options.recordPath);
  Behaviour behaviour(Control(options.start, options.controlPath), recorder);
  TransferService transfer(behaviour);
  HeartBeaterService heartBeater(behaviour);

  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);  // a taken port must fail, not be shared
  builder.AddListeningPort(fmt::format("{}:{}", kHost, options.port), Credentials(options), &port);
  builder.RegisterService(&transfer);
  builder.RegisterService(&heartBeater);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "test_server: cannot listen on %s:%d\n", kHost, options.port);
    return 1;
  }
  recorder.Print(fmt::format("listening {}:{}", kHost, port));

  std::optional<ZkRegistration> registration;
  if (!options.registerPaths.empty()) registration.emplace(options.zk, options.registerPaths, port, recorder);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  registration.reset();  // leave the name service before the port closes
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
