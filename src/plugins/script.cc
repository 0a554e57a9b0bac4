/*
 * Makes sure a plugin script on disk has the digest the server gave before the caller runs it.
 * checkScript hashes the file that is there; if it is missing or differs, fetchScript downloads
 * it, opens the result again and hashes what was really written. A file is made executable only
 * after its digest matched, through the same descriptor that was read. Names are checked both in
 * checkScript and in downloadScript, as each can be called on its own. Failures are returned as
 * Result errors, and most are logged on the way.
 */
#include "plugins/script.h"

#include <fcntl.h>
// The low-level MD5 functions, deprecated since OpenSSL 3.0, are used on
// purpose: EVP's MD5 would load OpenSSL's providers and configuration, and the
// agent binary takes these few functions from libcrypto's archive instead of
// mapping the whole shared library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/file.h"
#include "common/format.h"
#include "common/http_client.h"
#include "config/config.h"
#include "talvern/log/log.h"

namespace agent::plugins {
namespace {

constexpr mode_t kScriptMode = 0755;
constexpr std::chrono::seconds kDownloadTime{5};      // the whole exchange
// 16 MiB, or 16777216 bytes; HttpGet passes it on as the limit for the body.
constexpr size_t kMaxScriptBytes = size_t{16} << 20;  // a download is held in memory before it is written

// Closes the descriptor when it goes out of scope.
struct FileDescriptor {
  // A value of -1 means there is nothing to close, after a failed open or once checkScript has
  // closed the file early. Copies are forbidden because two owners would close the same number
  // twice, and by then it may belong to another file.
  int fd = -1;
  explicit FileDescriptor(int fd) : fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The MD5 digest of everything the descriptor still has to read.
Result<std::string> Md5OfFile(int fd, const std::string& path) {
  // Reads in pieces of 64 KiB, so the size of the file does not matter for memory. The descriptor
  // is left at the end of the file; hashing it again would need a seek first.
  MD5_CTX context;
  MD5_Init(&context);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal arriving before any data was read is not a failure; this test has to come before
    // the general one.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("read " + path, errno));
    if (n == 0) break;
    MD5_Update(&context, buffer, static_cast<size_t>(n));
  }
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &context);
  return common::HexOf(digest);
}

// Opens a script for reading; a symbolic link is refused rather than followed
// out of the plugin directory.
int OpenScript(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

// Works on the descriptor, so the mode goes to the very file that was hashed even if the path has
// been replaced since. fchmod ignores the file-creation mask, and a read-only descriptor is enough
// for it. A newly created download has no execute bit until this call.
Result<> MakeExecutable(int fd, const std::string& path) {
  if (::fchmod(fd, kScriptMode) != 0) return std::unexpected(ErrnoError("chmod " + path, errno));
  return {};
}

// A freshly downloaded file is kept only when it has the expected digest.
Result<> acceptDownloaded(const std::string& path, const std::string& name, const std::string& md5) {
  FileDescriptor file(OpenScript(path));
  if (file.fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  auto digest = Md5OfFile(file.fd, path);
  if (!digest) return std::unexpected(digest.error());
  // On a mismatch the file stays on disk and the error ends the run; the next checkScript hashes
  // it again and downloads it anew.
  if (*digest != md5) return Fail(fmt::format("md5sum of downloaded script {} is {}, expected {}", name, *digest, md5));
  return MakeExecutable(file.fd, path);
}

// Downloads the script and checks what arrived.
Result<> fetchScript(const std::string& downloadBase, const std::string& dir, const std::string& name,
                     const std::string& md5) {
  if (auto downloaded = downloadScript(downloadBase, dir, name); !downloaded) return downloaded;
  return acceptDownloaded(ScriptPath(dir, name), name, md5);
}

Result<common::http::Reply> HttpGet(const std::string& url) {
  auto reply = common::http::Get(url, {.timeout = kDownloadTime,
                                       .maxRedirects = 10,
                                       .maxBodyBytes = kMaxScriptBytes,
                                       .caFile = config::DownloadCaFile(*config::Config())});
  // Only a failed exchange is an error here; a reply with a status other than 200 is left to
  // downloadScript.
  if (!reply) return Fail(fmt::format("Get \"{}\": {}", url, reply.error()));
  return reply;
}

Result<> RefuseUnsafe(const std::string& name) {
  if (IsSafeScriptName(name)) return {};
  return Fail(fmt::format("script name \"{}\" is not a plain file name", name));
}

}  // namespace

// Accepts "a.sh" and ".a.sh", refuses "../a.sh" and "bin/a.sh". Without a "/" the name cannot lead
// out of the directory it is appended to.
bool IsSafeScriptName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string ScriptPath(const std::string& dir, const std::string& name) {
  // "plugins" and "plugins/" both give "plugins/a.sh". An empty directory gives "a.sh", relative
  // to the working directory, where adding the "/" would point to the root.
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string Md5Hex(std::string_view data) {
  MD5_CTX context;
  MD5_Init(&context);
  MD5_Update(&context, data.data(), data.size());
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &context);
  return common::HexOf(digest);
}

Result<> checkScript(const std::string& downloadBase, const std::string& dir, const std::string& name,
                     const std::string& md5) {
  if (auto safe = RefuseUnsafe(name); !safe) return safe;
  const std::string path = ScriptPath(dir, name);
  FileDescriptor file(OpenScript(path));
  // Only a missing file leads to a download here. Other failures, such as a symbolic link refused
  // by O_NOFOLLOW or a lack of permission, are returned below and nothing is fetched. errno must
  // be read before another call can change it.
  if (file.fd < 0 && errno == ENOENT) {
    log::INFOF("[plugins][checkScript] script {} not exists,download it, downloadDomainName: {}", path, downloadBase);
    if (auto fetched = fetchScript(downloadBase, dir, name, md5); !fetched) {
      log::WARNF("[plugins][checkScript] script {} not exists,download it failed:{}", path, fetched.error());
      return fetched;
    }
    log::INFOF("[plugins][checkScript] script {} not exists,download it success, downloadDomainName: {}", path,
               downloadBase);
    return {};
  }
  if (file.fd < 0) {
    const Error error = ErrnoError("open " + path, errno);
    log::WARN("[plugins][checkScript] open script", name, "failed:", error);
    return std::unexpected(error);
  }

  auto digest = Md5OfFile(file.fd, path);
  if (!digest) {
    log::WARN("[plugins][checkScript] open script", name, "failed:", digest.error());
    return std::unexpected(digest.error());
  }
  log::INFOF("[plugins][checkScript] script {} md5sum: {}, checksum: {}\n", name, *digest, md5);
  // The digests are compared as text, so one given in upper case would not match. The mode is set
  // again on every successful check, which restores an execute bit lost in the meantime.
  if (*digest == md5) return MakeExecutable(file.fd, path);

  ::close(std::exchange(file.fd, -1));
  log::INFOF("[plugins][checkScript] script {} md5sum is not {},download it, downloadDomainName: {}", path, md5,
             downloadBase);
  // The download overwrites the differing file in place; its old content is gone even if the new
  // one then fails the digest check.
  if (auto fetched = fetchScript(downloadBase, dir, name, md5); !fetched) {
    log::WARN("[plugins][checkScript] download script", name, "failed:", fetched.error());
    return fetched;
  }
  log::INFOF("[plugins][checkScript] script {} md5sum error,download it success, downloadDomainName: {}", path,
             downloadBase);
  return {};
}

// Does not look at the digest itself; that is left to acceptDownloaded, which fetchScript calls
// next.
Result<> downloadScript(const std::string& downloadBase, const std::string& dir, const std::string& name) {
  if (auto safe = RefuseUnsafe(name); !safe) return safe;
  log::INFOF("[plugins][downloadScript] download script {} from {}", name, downloadBase);
  if (config::Config()->tls.enabled && downloadBase.starts_with("http://")) {
    // Its digest came over TLS and still decides whether it runs.
    log::WARNF("[plugins][downloadScript] script {} is fetched without authentication: {} is plain HTTP", name,
               downloadBase);
  }
  // Joined without a separator, so the base must bring its own "/": a base ending in "scripts"
  // would ask for "scriptsa.sh".
  const std::string url = downloadBase + name;
  const std::string path = ScriptPath(dir, name);

  auto reply = HttpGet(url);
  if (!reply) {
    log::WARNF("[plugins][downloadScript] http server:{} ,error:{} ", url, reply.error());
    return std::unexpected(reply.error());
  }
  // The file is opened only after this test, with the whole body in memory, so a failed request or
  // another status leaves an existing script untouched.
  if (reply->status != 200) {
    log::WARNF("[plugins][downloadScript] download script {} from {} failed", name, url);
    return Fail(fmt::format("download script failed, StatusCode:{}", reply->status));
  }

  // Never through a symbolic link: no file outside the plugin directory is written.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.fd < 0) {
    const Error error = ErrnoError("open " + path, errno);
    log::WARNF("[plugins][downloadScript] create script {} failed:{}", name, error);
    return std::unexpected(error);
  }
  // A failed write can leave a truncated file behind; the next checkScript finds its digest wrong
  // and fetches it again.
  if (auto written = common::file::WriteAll(file.fd, reply->body, path); !written) {
    log::WARNF("[plugins][downloadScript] write script {} failed:{}", name, written.error());
    return written;
  }
  return {};
}

}  // namespace agent::plugins
