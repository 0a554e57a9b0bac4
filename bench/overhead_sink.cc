// overhead_sink: the counting ends of bench/overhead, on 127.0.0.1.
//
//   overhead_sink collectd             receives collectd's network plugin on UDP
//   overhead_sink scrape URL PREFIX... scrapes URL once a second
//
// The collectd sink prints "listening 127.0.0.1:<port>" first, then one line
// "values=N" per packet, N the values in its values parts. The scraper prints
// one "values=N" per scrape, N the sample lines whose metric name starts with
// one of the PREFIXes. Each line is flushed at once so that the script can sum
// them at any moment. Both run until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "collectd_packet.h"

namespace {

void Count(int64_t values) {
  std::printf("values=%lld\n", static_cast<long long>(values));
  std::fflush(stdout);
}

int ReceiveCollectd() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("overhead_sink: UDP socket on 127.0.0.1");
    return 1;
  }
  std::printf("listening 127.0.0.1:%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  std::vector<char> packet(65536);  // the largest UDP payload
  for (;;) {
    const ssize_t got = ::recv(fd, packet.data(), packet.size(), 0);
    if (got < 0) continue;  // EINTR
    const auto values = agent::bench::CountCollectdValues({packet.data(), static_cast<size_t>(got)});
    if (!values) {
      std::fprintf(stderr, "overhead_sink: malformed packet of %zd bytes\n", got);
      continue;
    }
    Count(*values);
  }
}

size_t Append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

int64_t CountSamples(std::string_view body, const std::vector<std::string>& prefixes) {
  int64_t samples = 0;
  while (!body.empty()) {
    const size_t end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    for (const auto& prefix : prefixes) {
      if (line.starts_with(prefix)) {
        ++samples;
        break;
      }
    }
  }
  return samples;
}

int Scrape(const std::string& url, const std::vector<std::string>& prefixes) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // loopback only
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 900L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    body.clear();
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK && status == 200) {
      Count(CountSamples(body, prefixes));
    } else {
      std::fprintf(stderr, "overhead_sink: scrape %s failed: %s, status %ld\n", url.c_str(), curl_easy_strerror(code),
                   status);
    }
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "collectd") return ReceiveCollectd();
  if (args.size() >= 3 && args[0] == "scrape") return Scrape(args[1], {args.begin() + 2, args.end()});
  std::fputs("usage: overhead_sink collectd | overhead_sink scrape URL PREFIX...\n", stderr);
  return 2;
}
