// Error values: fallible operations return std::expected<T, Error>.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace agent {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // An error of a remote call that carries the peer's status code.
  Error(std::string text, int code) : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  // The gRPC status code of a failed call; 0 when the error is not a call's
  // status (no address, no connection made, a local failure).
  int code() const { return code_; }

 private:
  std::string text_;
  int code_ = 0;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// An error built from errno, worded like strerror.
Error ErrnoError(std::string_view what, int err);

}  // namespace agent

// An Error prints as its text.
template <>
struct fmt::formatter<agent::Error> : fmt::formatter<std::string_view> {
  auto format(const agent::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
