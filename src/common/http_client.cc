#include "common/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace agent::common::http {
namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

Easy NewEasy() {
  // Not thread-safe itself, so done once before the first request of any thread.
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init(), &curl_easy_cleanup);
}

// Sets what every request shares, performs it and reads the status.
Result<Reply> Perform(CURL* curl, const std::string& url, const Options& options) {
  Reply reply;
  char errorText[CURL_ERROR_SIZE] = "";
  const std::string noProxy = NoProxyList();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name look-ups in a threaded process
  if (options.httpOnly) curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.maxRedirects > 0) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.maxRedirects);
  }
  if (options.keepBody) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  }
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
    return Fail(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace

std::string NoProxyList() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return list + "," + value;
  }
  return list;
}

Result<Reply> Get(const std::string& url, const Options& options) {
  Easy curl = NewEasy();
  if (!curl) return Fail("cannot create an HTTP client");
  return Perform(curl.get(), url, options);
}

Result<Reply> PostJson(const std::string& url, std::string_view body, const Options& options) {
  Easy curl = NewEasy();
  if (!curl) return Fail("cannot create an HTTP client");
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  list = curl_slist_append(list, "Expect:");
  Headers headers(list, &curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return Perform(curl.get(), url, options);
}

}  // namespace agent::common::http
