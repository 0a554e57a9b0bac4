// A real ZooKeeper 3.8 server for tests: Debian's package run on 127.0.0.1 and
// a free port, with a temporary data directory. It can be stopped, restarted
// on the same port and data, and paused (SIGSTOP) to cut its clients off; the
// destructor kills it by its process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace agent::testing_ {

class ZkServer {
 public:
  // Starts the server and waits until it answers; throws std::runtime_error
  // when it does not.
  ZkServer();
  ~ZkServer();

  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string ConnStr() const;

  void Stop();
  void Start();  // after Stop: same port and data
  void Pause();  // SIGSTOP: connections stay open but nothing answers
  void Resume();
  // Ends a client's session at once: a second client takes the session over
  // by its id and password and closes it. The first client learns of the
  // expiry when it next reaches the server.
  bool ExpireSession(int64_t id, const std::string& password);

  // Node helpers through the ZooKeeper C client. Failures are reported to
  // GoogleTest and give false.
  // Creates `path` with `data`, and its missing parents empty.
  bool Create(const std::string& path, const std::string& data = "");
  // An instance node holding an encoded NameNodeContent.
  bool CreateInstance(const std::string& path, const std::string& ip, uint32_t port);
  // Deletes `path` with everything below it.
  bool Delete(const std::string& path);

 private:
  void waitUntilServing();

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace agent::testing_
