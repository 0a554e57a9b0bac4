/*
 * Reads the process's log back from disk. A capture stores only the total log length at its
 * construction, and Text() returns what lies beyond that offset, so captures can overlap without
 * disturbing each other.
 */
#include "support/log_capture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/file.h"
#include "talvern/log/log.h"

namespace agent::testing_ {
namespace {

const std::string& CaptureDir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "log_capture_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    log::InitLogger(pattern, "test_", ".log", 0, "DEBUG");
    return pattern;
  }();
  // Registered once `dir` is constructed, so the handler runs before `dir` is destroyed and can
  // still use it.
  static const bool removeAtExit = std::atexit([] {
                                     std::error_code ignored;
                                     std::filesystem::remove_all(CaptureDir(), ignored);
                                   }) == 0;
  (void)removeAtExit;
  return dir;
}

// All log files in name order (a new file starts at midnight).
std::string AllLogged() {
  // Records the logger still buffers would otherwise be missing from the files.
  log::Flush();
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(CaptureDir())) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::string text;
  // A file that can't be read counts as empty.
  for (const auto& file : files) text += common::file::ToString(file).value_or("");
  return text;
}

}  // namespace

LogCapture::LogCapture() : start_(AllLogged().size()) {}

std::string LogCapture::Text() const { return AllLogged().substr(start_); }

}  // namespace agent::testing_
