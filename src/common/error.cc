/*
 * Turns an errno value into an Error reading "what: system message".
 */
#include "common/error.h"

#include <cstring>

namespace agent {

Error ErrnoError(std::string_view what, int err) {
  char buf[256];
  // The GNU strerror_r may leave buf untouched, so only its returned pointer is used.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{}: {}", what, text));
}

}  // namespace agent
