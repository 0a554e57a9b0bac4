#include "main/upload.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "common/console.h"
#include "common/error.h"
#include "config/config.h"

namespace agent::main_ {
namespace {

// Shorter bodies are refused before anything is posted.
constexpr size_t kMinimumBodySize = 32;

struct Reply {
  long status = 0;
  std::string body;
};

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// POSTs a JSON body and reads the whole reply. Loopback is never reached
// through a proxy, and no time limit is set.
Result<Reply> PostJson(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail(fmt::format("Post \"{}\": cannot create an HTTP client", url));
  char errorText[CURL_ERROR_SIZE] = "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // send the body at once, without waiting for "100 Continue"
  Reply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    return Fail(fmt::format("Post \"{}\": {}", url, errorText[0] != '\0' ? errorText : curl_easy_strerror(code)));
  }
  return reply;
}

}  // namespace

int RunUpload(const std::string& configPath, const std::string& data) {
  config::LoadConfig(configPath, false);
  if (data.size() < kMinimumBodySize) {
    console::PrintLine("invalid input " + data);
    return 1;
  }
  const auto url = fmt::format("http://127.0.0.1:{}/api/update", config::Config()->http.listen_port);
  auto reply = PostJson(url, data);
  if (!reply) {
    console::PrintLine("error: " + reply.error().text());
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
