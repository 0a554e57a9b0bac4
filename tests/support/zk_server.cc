/*
 * Runs a ZooKeeper server as a Java child process and changes its nodes and sessions through the C
 * client. The constructor picks a directory and port and writes the configuration once; Start()
 * reuses them, which is what lets a stopped server come back with its data. pid_ is the shared
 * state: positive while there is a child to signal or collect, -1 otherwise. The node helpers open
 * a Session for one call, check that it connected, and close it on return.
 */
#include "support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvex3/namenode.pb.h"
#include "support/loopback_port.h"

extern char** environ;

namespace agent::testing_ {
namespace {

using namespace std::chrono_literals;

// Sends a four-letter command and returns the whole answer ("" when nothing listens).
std::string FourLetters(int port, const char* command) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  // A refused connection leaves the answer empty, which the caller takes as "not ready yet".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::write(fd, command, 4) == 4) {
    char buffer[64];
    // Reading goes on until the server closes the connection. The one-second receive timeout also
    // ends the loop, so a server that accepts but stays silent cannot hang the caller.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

// A short-lived session of the C client for the node helpers.
class Session {
 public:
  // Takes over the session of `client` when given one.
  explicit Session(const std::string& hosts, const clientid_t* client = nullptr) {
    static std::once_flag quiet;
    // The log stream is a setting of the whole client library, so it is set once per process and
    // the file stays open for later sessions.
    std::call_once(quiet, [] {
      if (FILE* devNull = std::fopen("/dev/null", "w")) zoo_set_log_stream(devNull);
    });
    handle_ = zookeeper_init(hosts.c_str(), &Session::watcher, 10000, client, this, 0);
    if (handle_ == nullptr) return;
    std::unique_lock lock(mu_);
    // Expiry ends the wait as well, because a takeover of a dead session never becomes connected.
    // After ten seconds with neither, ok() and expired() are both false.
    connected_.wait_for(lock, 10s, [this] { return ok() || expired(); });
  }
  ~Session() {
    // Closing here, in the destructor body, happens while mu_ and connected_ still exist, since
    // the watcher may use them until the client has shut down.
    if (handle_ != nullptr) zookeeper_close(handle_);
  }

  zhandle_t* handle() const { return handle_; }
  bool ok() const { return handle_ != nullptr && zoo_state(handle_) == ZOO_CONNECTED_STATE; }
  bool expired() const { return handle_ != nullptr && zoo_state(handle_) == ZOO_EXPIRED_SESSION_STATE; }

 private:
  // Called on a client thread. Taking and releasing mu_ before the notify closes a gap: without
  // it, the notify could fall between the constructor's check of the state and its going to sleep,
  // and be lost. The state itself is read from the handle, so nothing is stored here.
  static void watcher(zhandle_t*, int, int, const char*, void* context) {
    auto* session = static_cast<Session*>(context);
    { std::lock_guard lock(session->mu_); }
    session->connected_.notify_all();
  }

  zhandle_t* handle_ = nullptr;
  std::mutex mu_;
  std::condition_variable connected_;
};

bool CreateOne(zhandle_t* handle, const std::string& path, const std::string& data, bool mayExist) {
  int rc = zoo_create(handle, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE,
                      ZOO_PERSISTENT, nullptr, 0);
  // With mayExist a node that is already there counts as success and keeps its data.
  if (rc == ZOK || (mayExist && rc == ZNODEEXISTS)) return true;
  ADD_FAILURE() << "create " << path << ": " << zerror(rc);
  return false;
}

// Works depth first, because ZooKeeper refuses to delete a node that has children. A node that is
// already gone counts as deleted, both when listing and when deleting.
bool DeleteTree(zhandle_t* handle, const std::string& path) {
  String_vector children{};
  int rc = zoo_get_children(handle, path.c_str(), 0, &children);
  if (rc == ZNONODE) return true;
  if (rc != ZOK) {
    ADD_FAILURE() << "list " << path << ": " << zerror(rc);
    return false;
  }
  // The names are copied so that the client's list can be freed before the recursion, which may
  // return early.
  std::vector<std::string> names(children.data, children.data + children.count);
  deallocate_String_vector(&children);
  for (const auto& name : names) {
    if (!DeleteTree(handle, path + "/" + name)) return false;
  }
  // Version -1 matches whatever version the node has.
  rc = zoo_delete(handle, path.c_str(), -1);
  if (rc == ZOK || rc == ZNONODE) return true;
  ADD_FAILURE() << "delete " << path << ": " << zerror(rc);
  return false;
}

}  // namespace

ZkServer::ZkServer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zk_server_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  port_ = FreeLoopbackPort();
  std::ofstream config(dir_ + "/zoo.cfg");
  // A short tick allows the clients' 3-second sessions (the least session
  // timeout is two ticks); no fsync and small log files keep it light.
  config << "tickTime=500\n"
         << "dataDir=" << dir_ << "/data\n"
         << "clientPort=" << port_ << "\n"
         << "clientPortAddress=127.0.0.1\n"
         << "admin.enableServer=false\n"
         << "4lw.commands.whitelist=ruok\n"
         << "forceSync=no\n"
         << "preAllocSize=1024\n";
  // Closing writes out the buffered text before the server reads the file.
  config.close();
  // The destructor does not run when the constructor throws, so the child and the directory are
  // cleaned up here.
  try {
    Start();
  } catch (...) {
    Stop();
    std::filesystem::remove_all(dir_);
    throw;
  }
}

ZkServer::~ZkServer() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string ZkServer::ConnStr() const { return fmt::format("127.0.0.1:{}", port_); }

void ZkServer::Start() {
  if (pid_ > 0) return;
  // zookeeper.jar names its dependencies (netty, jute, slf4j-api, ...) in its
  // manifest; the slf4j binding writes the server's warnings to its own file.
  std::vector<std::string> argv = {
      "java",
      "-XX:TieredStopAtLevel=1",
      "-Xmx128m",
      "-Dorg.slf4j.simpleLogger.defaultLogLevel=warn",
      "-cp",
      "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar",
      "org.apache.zookeeper.server.ZooKeeperServerMain",
      dir_ + "/zoo.cfg",
  };
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string logPath = dir_ + "/server.log";
  // Appending keeps the output of earlier runs when the server is restarted.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to follow the open above, since it copies the descriptor that the open puts in place.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int rc = posix_spawnp(&pid_, "java", &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // pid_ has no defined value after a failed spawn; -1 keeps Stop() from signalling a stray
    // process.
    pid_ = -1;
    throw std::runtime_error(fmt::format("cannot start java: {}", std::strerror(rc)));
  }
  waitUntilServing();
}

void ZkServer::waitUntilServing() {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (FourLetters(port_, "ruok") == "imok") return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has just been collected, so pid_ is cleared. On the timeout below it stays set,
      // and Stop() can still kill the server.
      pid_ = -1;
      throw std::runtime_error("ZooKeeper ended at start; see " + dir_ + "/server.log");
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("ZooKeeper does not answer on port " + std::to_string(port_));
}

void ZkServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);  // also ends a paused server
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void ZkServer::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void ZkServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

bool ZkServer::ExpireSession(int64_t id, const std::string& password) {
  clientid_t client{.client_id = id, .passwd = {}};
  // Copies at most the size of the field and adds no terminator; a shorter password leaves the
  // remaining bytes zero.
  password.copy(client.passwd, sizeof client.passwd);
  // The server drops the owner's connection when the takeover arrives; if the
  // owner reconnects before the takeover's close, the session lives on. So
  // take it over until the server answers that it is gone.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Typically the first attempt connects and closes the session, and the second finds it expired
    // and returns true.
    Session takeover(ConnStr(), &client);  // its close at the end closes the session
    if (takeover.expired()) return true;
    // Neither connected nor expired means the server was not reached in time, so further attempts
    // are given up.
    if (!takeover.ok()) break;
  }
  ADD_FAILURE() << "cannot end session " << id << " on " << ConnStr();
  return false;
}

bool ZkServer::Create(const std::string& path, const std::string& data) {
  Session session(ConnStr());
  if (!session.ok()) {
    ADD_FAILURE() << "no session with " << ConnStr();
    return false;
  }
  // The search starts at 1 to skip the leading slash. For "/a/b/c" the loop creates "/a" and
  // "/a/b"; the last call creates "/a/b/c" with the data and fails if it exists.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (!CreateOne(session.handle(), path.substr(0, slash), "", true)) return false;
  }
  return CreateOne(session.handle(), path, data, false);
}

bool ZkServer::CreateInstance(const std::string& path, const std::string& ip, uint32_t port) {
  quorvex3::NameNodeContent content;
  content.set_ip(ip);
  content.set_port(port);
  // The encoded bytes may include zeros, which survive because CreateOne passes the size along.
  return Create(path, content.SerializeAsString());
}

bool ZkServer::Delete(const std::string& path) {
  Session session(ConnStr());
  if (!session.ok()) {
    ADD_FAILURE() << "no session with " << ConnStr();
    return false;
  }
  return DeleteTree(session.handle(), path);
}

}  // namespace agent::testing_
