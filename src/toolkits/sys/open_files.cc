/*
 * Picks one line of a limit file, by mode either the first or the hard nofile one, and returns its
 * fields as owned strings.
 */
#include "toolkits/sys/open_files.h"

#include "common/file.h"
#include "toolkits/sys/fields.h"

namespace agent::sys {

bool IsLimitUnable(const Error& error) { return error.text() == LimitUnable.text(); }

Result<std::vector<std::string>> ParseOpenFileStat(std::string_view text, int mode) {
  if (mode != 0 && mode != 1) return Fail("bad mode");
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    SplitFields(TakeLine(text), fields);
    if (mode == 0) {
      // A blank first line ends the search, even if later lines hold fields.
      if (fields.empty()) break;
      return std::vector<std::string>(fields.begin(), fields.end());
    }
    // A line commented out as "#* hard nofile 65535" has "#*" as its first field and does not
    // match.
    if (fields.size() == 4 && fields[0] == "*" && fields[1] == "hard" && fields[2] == "nofile") {
      return std::vector<std::string>(fields.begin(), fields.end());
    }
  }
  if (mode == 0) return Fail("bad mode");
  return std::unexpected(LimitUnable);
}

Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  auto text = common::file::ToString(path);
  if (!text) return std::unexpected(text.error());
  return ParseOpenFileStat(*text, mode);
}

}  // namespace agent::sys
