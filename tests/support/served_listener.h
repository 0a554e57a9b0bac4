// Serves an HTTP listener on a free port of 127.0.0.1 from a thread of its
// own, until destroyed.
#pragma once

#include <stdexcept>
#include <thread>

#include "http/listener.h"

namespace agent::testing_ {

class ServedListener {
 public:
  explicit ServedListener(http::Listener& listener, const std::string& host = "127.0.0.1") : listener_(listener) {
    if (!listener_.bind(host, 0)) throw std::runtime_error("no free port on " + host);
    thread_ = std::thread([this] { (void)listener_.run(); });
  }
  ~ServedListener() {
    listener_.stop();
    thread_.join();
  }

  ServedListener(const ServedListener&) = delete;
  ServedListener& operator=(const ServedListener&) = delete;

  int port() const { return listener_.port(); }

 private:
  http::Listener& listener_;
  std::thread thread_;
};

}  // namespace agent::testing_
