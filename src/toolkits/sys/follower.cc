#include "toolkits/sys/follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace agent::sys {
namespace {

// A buffer that held a very long line is given back once it is empty.
constexpr size_t kKeptCapacity = 1 << 20;

std::string DirectoryOf(const std::string& path) {
  std::string directory = std::filesystem::path(path).parent_path().string();
  return directory.empty() ? "." : directory;
}

}  // namespace

Result<std::unique_ptr<FileFollower>> FileFollower::Start(std::string path, std::chrono::milliseconds recheck) {
  const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) return std::unexpected(ErrnoError("inotify_init1", errno));
  const int stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd < 0) {
    const int err = errno;
    ::close(inotifyFd);
    return std::unexpected(ErrnoError("eventfd", err));
  }
  std::unique_ptr<FileFollower> follower(new FileFollower(std::move(path), recheck, inotifyFd, stopFd));
  // Following starts now, not at the first Next: a file moved away before
  // then is still read to its end.
  follower->watchDirectory();
  follower->open();
  return follower;
}

FileFollower::FileFollower(std::string path, std::chrono::milliseconds recheck, int inotifyFd, int stopFd)
    : path_(std::move(path)),
      directory_(DirectoryOf(path_)),
      recheck_(recheck),
      inotifyFd_(inotifyFd),
      stopFd_(stopFd) {}

FileFollower::~FileFollower() {
  if (fd_ >= 0) ::close(fd_);
  ::close(inotifyFd_);
  ::close(stopFd_);
}

void FileFollower::Stop() {
  stopped_ = true;
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);  // only wakes a blocked poll; the flag decides
}

std::optional<FileFollower::Line> FileFollower::Next() {
  for (;;) {
    if (stopped_) return std::nullopt;
    if (auto line = takeLine()) return line;
    // The watch comes before the read, so a change after the read wakes the wait.
    watchDirectory();
    if (fd_ < 0) open();
    if (fd_ >= 0) {
      if (readMore()) continue;
      if (fileChanged()) {
        endOpening();
        continue;
      }
    }
    wait();
  }
}

std::optional<FileFollower::Line> FileFollower::takeLine() {
  const size_t end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  size_t length = end - start_;
  if (length > 0 && buffer_[end - 1] == '\r') --length;
  Line line{buffer_.substr(start_, length), ++number_};
  start_ = scanned_ = end + 1;
  return line;
}

void FileFollower::watchDirectory() {
  if (directoryWatch_ >= 0) return;
  // Changes of the entries (file created, moved, deleted) and of the files'
  // contents, and the directory's own removal.
  constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  directoryWatch_ = ::inotify_add_watch(inotifyFd_, directory_.c_str(), kMask);  // -1 until the directory exists
}

void FileFollower::open() {
  // O_NONBLOCK: a FIFO under the name must not block the follower.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  offset_ = 0;
  number_ = 0;
}

bool FileFollower::readMore() {
  // Drop the delivered lines before the buffer grows.
  buffer_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
  if (buffer_.empty() && buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();

  ssize_t n;
  do {
    n = ::read(fd_, chunk_.data(), chunk_.size());
  } while (n < 0 && errno == EINTR);
  // A read error counts as no data: the file's state is checked, then retried after a wait.
  if (n <= 0) return false;
  buffer_.append(chunk_.data(), static_cast<size_t>(n));
  offset_ += n;
  return true;
}

bool FileFollower::fileChanged() const {
  struct stat own {};
  if (::fstat(fd_, &own) != 0 || own.st_nlink == 0) return true;  // deleted
  if (own.st_size < offset_) return true;                         // truncated
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) return true;       // moved or deleted
  return named.st_dev != device_ || named.st_ino != inode_;  // replaced
}

void FileFollower::endOpening() {
  // What was written before the change still belongs to this opening.
  while (readMore()) {
  }
  if (start_ < buffer_.size()) buffer_ += '\n';  // a last line without its line end
  ::close(fd_);
  fd_ = -1;
}

void FileFollower::wait() {
  pollfd fds[] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(recheck_.count())) <= 0) return;  // the recheck, or EINTR
  if (!(fds[0].revents & POLLIN)) return;
  // The events only wake the follower; it then looks at the file itself. Only
  // the loss of the directory watch needs handling here.
  alignas(inotify_event) char events[4096];
  ssize_t n;
  while ((n = ::read(inotifyFd_, events, sizeof events)) > 0) {
    for (char* p = events; p < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->wd == directoryWatch_ && (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
        // A moved directory keeps its watch but no longer holds the path.
        if (event->mask & IN_MOVE_SELF) ::inotify_rm_watch(inotifyFd_, directoryWatch_);
        directoryWatch_ = -1;
      }
      p += sizeof(inotify_event) + event->len;
    }
  }
}

}  // namespace agent::sys
