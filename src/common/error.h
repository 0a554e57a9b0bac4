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

  const std::string& text() const { return text_; }

 private:
  std::string text_;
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
