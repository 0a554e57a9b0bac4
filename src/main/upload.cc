#include "main/upload.h"

#include <fmt/format.h>

#include "common/console.h"
#include "common/error.h"
#include "common/http_client.h"
#include "config/config.h"

namespace agent::main_ {
namespace {

// Shorter bodies are refused before anything is posted.
constexpr size_t kMinimumBodySize = 32;

}  // namespace

int RunUpload(const std::string& configPath, const std::string& data) {
  config::LoadConfig(configPath, false);
  if (data.size() < kMinimumBodySize) {
    console::PrintLine("invalid input " + data);
    return 1;
  }
  const auto url = fmt::format("http://127.0.0.1:{}/api/update", config::Config()->http.listen_port);
  // The local listener, reached directly and without a time limit.
  auto reply = common::http::PostJson(url, data);
  if (!reply) {
    console::PrintLine(fmt::format("error: Post \"{}\": {}", url, reply.error()));
    return 1;
  }
  if (reply->status != 200) {
    console::PrintLine("error: " + reply->body);
    return 1;
  }
  console::PrintLine("success");
  return 0;
}

}  // namespace agent::main_
