// The one HTTP client of the agent (libcurl): plugin downloads, the download
// address check and the upload mode's post to the local listener.
//
// libcurl is loaded on the first request rather than at start-up, so that an
// agent that never downloads or posts does not map it, nor the TLS, Kerberos,
// LDAP and SSH libraries that come with it. When it cannot be loaded, every
// request fails with the reason.
//
// Proxies: the environment's (http_proxy and its kin) are honoured, except
// that loopback (127.0.0.0/8, ::1, localhost) is always reached directly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent::common::http {

struct Options {
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0 for none
  long maxRedirects = 0;                 // redirects followed; 0 follows none
  bool httpOnly = false;                 // refuse URLs other than http:// and https://
  bool keepBody = true;                  // false discards the reply body as it arrives
  size_t maxBodyBytes = 0;               // a kept body longer than this fails the request; 0 for no bound
  std::string caFile{};                  // CA bundle that verifies https:// servers; "" for the system's
};

struct Reply {
  long status = 0;
  std::string body;
};

// A failed exchange's error is libcurl's own text ("Could not resolve host: ...").
Result<Reply> Get(const std::string& url, const Options& options = {});

// POSTs `body` as application/json, all at once (no "Expect: 100-continue").
Result<Reply> PostJson(const std::string& url, std::string_view body, const Options& options = {});

// Loads `file` as libcurl, as the first request does with "libcurl.so.4";
// the error says why it cannot be used.
Result<> LoadLibcurl(const std::string& file);

// The no-proxy list handed to libcurl: loopback, then the environment's
// no_proxy (or NO_PROXY) list, which setting the option would otherwise replace.
std::string NoProxyList();

}  // namespace agent::common::http
