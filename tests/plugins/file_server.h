// A small HTTP file server on 127.0.0.1 for script downloads: files are put
// in by the test and served under "/scripts/<name>"; unknown names answer 404.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include "support/background_http.h"

namespace agent::testing_ {

class FileServer {
 public:
  FileServer() {
    server_.Get(R"(/scripts/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mu_);
      const std::string name = request.matches[1];
      ++requests_[name];
      auto file = files_.find(name);
      if (file == files_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(file->second, "application/octet-stream");
    });
    server_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) { response.status = 500; });
    port_ = serving_.emplace(server_).port();
  }

  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // The download base of the plugin items.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/scripts/"; }

  void Put(const std::string& name, const std::string& content) {
    std::lock_guard lock(mu_);
    files_[name] = content;
  }

  // GET requests for `name` so far.
  int Requests(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto count = requests_.find(name);
    return count == requests_.end() ? 0 : count->second;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> requests_;
  std::optional<BackgroundHttp> serving_;  // last: stopped before the maps go
};

}  // namespace agent::testing_
