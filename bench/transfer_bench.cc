// Values per second sent by the transfer client's Update over a pooled
// connection to an in-process server, against a plain gRPC client that calls
// the same server without the pool, the session id, the token or the logging.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "config/config.h"
#include "grpc/transfer.h"
#include "quorvex3/transfer.grpc.pb.h"
#include "talvern/log/log.h"

namespace {

constexpr int kBatchSize = 1000;

class CountingTransfer final : public quorvex3::Transfer::Service {
  ::grpc::Status Update(::grpc::ServerContext*, const quorvex3::TransferRequest* request,
                        quorvex3::TransferResponse* response) override {
    response->set_total(request->metricvalues_size());
    return ::grpc::Status::OK;
  }
};

// Started once for the whole program: the server, the configuration pointing
// at it, and the file log at INFO so that the DEBUG bodies are not formatted.
struct Setup {
  Setup() {
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    address = "127.0.0.1:" + std::to_string(port);

    logDir = (std::filesystem::temp_directory_path() / "transfer_bench_XXXXXX").string();
    if (::mkdtemp(logDir.data()) == nullptr) std::abort();
    agent::log::InitLogger(logDir, "", "", 50, "INFO");

    agent::config::GlobalConfig record;
    record.ip = "10.9.8.7";
    record.transfer.addr = address;
    record.transfer.timeout = 10;
    agent::config::SetConfig(record);
  }
  ~Setup() {
    agent::log::Flush();
    std::filesystem::remove_all(logDir);
    server->Shutdown();
  }

  CountingTransfer service;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
  std::string address;
  std::string logDir;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

agent::MetricBatch Batch() {
  agent::MetricBatch batch;
  for (int i = 0; i < kBatchSize; ++i) {
    auto* value = batch.Add();
    value->set_metric("sys.host.cpu.usage");
    value->set_endpoint("10.9.8.7");
    value->set_tags("cpu=cpu" + std::to_string(i));
    value->set_value(12.5);
    value->set_timestamp(1700000000);
    value->set_metrictype("GAUGE");
    value->set_frequency(60);
  }
  return batch;
}

void BM_AgentUpdate(benchmark::State& state) {
  Shared();
  auto batch = Batch();
  for (auto _ : state) {
    if (!agent::grpc::Update(batch, 0)) state.SkipWithError("Update failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_AgentUpdate)->UseRealTime();

void BM_PlainClientUpdate(benchmark::State& state) {
  const auto& setup = Shared();
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  quorvex3::Transfer::Stub stub(::grpc::CreateCustomChannel(setup.address, ::grpc::InsecureChannelCredentials(), args));
  quorvex3::TransferRequest request;
  request.set_ip("10.9.8.7");
  *request.mutable_metricvalues() = Batch();
  for (auto _ : state) {
    ::grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    quorvex3::TransferResponse response;
    if (!stub.Update(&context, request, &response).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_PlainClientUpdate)->UseRealTime();

}  // namespace
