/*
 * Loads libcurl at run time and performs single GET or JSON POST exchanges through a table of its
 * functions. Both entry points go through Exchange, which takes the table from Library, sets up a
 * fresh easy handle and lets a write callback keep or drop the reply body. A status such as 404
 * comes back as a reply and not as an error, so callers have to look at it.
 */
#include "common/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

namespace agent::common::http {
namespace {

constexpr char kLibcurl[] = "libcurl.so.4";

// The libcurl functions that the client calls, found in the loaded library.
struct Libcurl {
  // decltype takes each signature from the curl header without using the symbol itself, so the
  // table creates no link-time need for libcurl.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// A successful load leaves the handle open on purpose: the returned pointers lead into the mapped
// library.
Result<Libcurl> Load(const std::string& file) {
  // RTLD_NOW resolves the library's own symbols here, so a broken dependency fails the load
  // instead of a later call.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read right after this thread's own failed dlopen.
    return Fail(fmt::format("cannot load the HTTP client library: {}", ::dlerror()));
  }
  Libcurl curl;
  const char* missing = nullptr;
  // The cast takes its type from the field passed in, so each pointer gets its declared signature;
  // the first name not found is kept for the error.
  auto find = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
    if (function == nullptr && missing == nullptr) missing = name;
  };
  find(curl.global_init, "curl_global_init");
  find(curl.easy_init, "curl_easy_init");
  find(curl.easy_cleanup, "curl_easy_cleanup");
  find(curl.easy_setopt, "curl_easy_setopt");
  find(curl.easy_perform, "curl_easy_perform");
  find(curl.easy_getinfo, "curl_easy_getinfo");
  find(curl.easy_strerror, "curl_easy_strerror");
  find(curl.slist_append, "curl_slist_append");
  find(curl.slist_free_all, "curl_slist_free_all");
  if (missing != nullptr) {
    ::dlclose(handle);
    return Fail(fmt::format("cannot load the HTTP client library: {} has no {}", file, missing));
  }
  // Not thread-safe itself: done once, before the first request of any thread.
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Fail(fmt::format("cannot initialise the HTTP client library: {}", curl.easy_strerror(code)));
  }
  return curl;  // loaded for the rest of the process
}

// libcurl, loaded by the first request of any thread.
const Result<Libcurl>& Library() {
  // Initialisation of a local static runs once, and threads arriving meanwhile wait for it. A
  // failure is kept as well: later requests get the same error without another attempt.
  static const Result<Libcurl> library = Load(kLibcurl);
  return library;
}

// The reply body as it arrives, up to its bound.
struct BodyKeeper {
  // Refers to the reply's own string, which must therefore outlive the transfer.
  std::string& body;
  size_t maxBytes;  // 0 for no bound
  // Tells an overlong body from other failures, since libcurl only reports that the write callback
  // refused data.
  bool tooLong = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* keeper) {
  auto& kept = *static_cast<BodyKeeper*>(keeper);
  const size_t bytes = size * count;
  // Subtracting avoids an overflowing sum, and cannot wrap because the kept body never exceeds the
  // bound. With a bound of 10 and 8 bytes kept, a chunk of 2 fits; one of 3 is refused whole.
  if (kept.maxBytes > 0 && bytes > kept.maxBytes - kept.body.size()) {
    kept.tooLong = true;
    return 0;  // libcurl ends the transfer
  }
  kept.body.append(data, bytes);
  return bytes;
}

// Claims every byte as taken so that the transfer goes on; with no callback set, libcurl would
// write the body to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Performs one request: a GET, or a POST of `json` when given.
Result<Reply> Exchange(const std::string& url, std::optional<std::string_view> json, const Options& options) {
  const Result<Libcurl>& loaded = Library();
  if (!loaded) return std::unexpected(loaded.error());
  const Libcurl& lib = *loaded;
  std::unique_ptr<CURL, decltype(lib.easy_cleanup)> easy(lib.easy_init(), lib.easy_cleanup);
  if (!easy) return Fail("cannot create an HTTP client");
  CURL* curl = easy.get();
  std::unique_ptr<curl_slist, decltype(lib.slist_free_all)> headers(nullptr, lib.slist_free_all);
  if (json) {
    curl_slist* list = lib.slist_append(nullptr, "Content-Type: application/json");
    // A header name with nothing after the colon makes libcurl leave out the one it would add
    // itself.
    headers.reset(lib.slist_append(list, "Expect:"));
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy these bytes, so they must stay valid until the transfer ends. The size
    // is given apart because a string_view need not end in a NUL.
    lib.easy_setopt(curl, CURLOPT_POSTFIELDS, json->data());
    lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->size()));
  }
  Reply reply;
  char errorText[CURL_ERROR_SIZE] = "";
  const std::string noProxy = NoProxyList();
  lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name look-ups in a threaded process
  if (options.httpOnly) lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options.caFile.empty()) lib.easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  if (options.timeout.count() > 0) {
    lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  // Following redirects is off by default in libcurl, so 0 needs no option.
  if (options.maxRedirects > 0) {
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(curl, CURLOPT_MAXREDIRS, options.maxRedirects);
  }
  // Built even when the body is discarded, because the error path reads tooLong, which then stays
  // false.
  BodyKeeper keeper{reply.body, options.maxBodyBytes};
  if (options.keepBody) {
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &keeper);
  } else {
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  }
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (const CURLcode code = lib.easy_perform(curl); code != CURLE_OK) {
    if (keeper.tooLong) return Fail(fmt::format("reply body longer than {} bytes", options.maxBodyBytes));
    // The buffer starts out empty, so text in it is libcurl's detailed message; otherwise the
    // general text for the code is used.
    return Fail(errorText[0] != '\0' ? errorText : lib.easy_strerror(code));
  }
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace

// Drops the table it loads: requests go on using the one held by Library.
Result<> LoadLibcurl(const std::string& file) {
  auto loaded = Load(file);
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

// The first variable that is set and not empty wins; the two are not merged. With no_proxy empty
// and NO_PROXY "intranet", the result is the loopback entries followed by ",intranet".
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the agent never changes its environment.
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return list + "," + value;
  }
  return list;
}

Result<Reply> Get(const std::string& url, const Options& options) { return Exchange(url, std::nullopt, options); }

Result<Reply> PostJson(const std::string& url, std::string_view body, const Options& options) {
  return Exchange(url, body, options);
}

}  // namespace agent::common::http
