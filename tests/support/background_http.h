// Serves a cpp-httplib server on a free port of 127.0.0.1 (or another
// loopback address) from a thread of
// its own, until destroyed. The constructor returns once the server runs: a
// stop() that came before the listen would be lost and leave the thread
// listening for good.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace agent::testing_ {

class BackgroundHttp {
 public:
  explicit BackgroundHttp(httplib::Server& server, const std::string& host = "127.0.0.1") : server_(server) {
    port_ = server_.bind_to_any_port(host);
    if (port_ <= 0) throw std::runtime_error("no free port on " + host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~BackgroundHttp() {
    server_.stop();
    thread_.join();
  }

  BackgroundHttp(const BackgroundHttp&) = delete;
  BackgroundHttp& operator=(const BackgroundHttp&) = delete;

  int port() const { return port_; }

 private:
  httplib::Server& server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace agent::testing_
