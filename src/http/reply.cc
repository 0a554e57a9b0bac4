/*
 * Fills in responses as JSON or plain text and formats times for them. The JSON route runs from a
 * value through DumpJson to ReplyJsonText, where text that is already JSON joins it; status and
 * content type are set together at the end.
 */
#include "http/reply.h"

#include <time.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace agent::http {

// The indent of -1 gives compact text on one line.
std::string DumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

void ReplyJson(Response& res, const nlohmann::json& value, int status) { ReplyJsonText(res, DumpJson(value), status); }

void ReplyJsonText(Response& res, std::string json_text, int status) {
  res.status = status;
  res.set_content(std::move(json_text), kJsonContentType);
}

void ReplyText(Response& res, std::string_view text, int status) {
  res.status = status;
  res.set_content(std::string(text), kTextContentType);
}

std::string FormatRfc3339(std::chrono::system_clock::time_point when, bool fractional) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so the fraction stays non-negative before 1970: -0.25 s becomes
  // second -1 plus 0.75.
  auto seconds = floor<std::chrono::seconds>(when);
  time_t t = system_clock::to_time_t(seconds);
  tm local{};
  localtime_r(&t, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (fractional) {
    auto nanos = duration_cast<nanoseconds>(when - seconds).count();
    if (nanos > 0) {
      // Nine padded digits keep the leading zeros: 50000000 ns gives "050000000", trimmed to "05".
      std::string digits = fmt::format("{:09}", nanos);
      digits.erase(digits.find_last_not_of('0') + 1);
      out += '.';
      out += digits;
    }
  }
  long offset = local.tm_gmtoff;  // seconds east of UTC
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written apart, so the parts use the absolute offset: -12600 gives "-03:30".
    out +=
        fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', std::labs(offset) / 3600, std::labs(offset) % 3600 / 60);
  }
  return out;
}

}  // namespace agent::http
