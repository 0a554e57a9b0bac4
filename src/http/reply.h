// Reply conventions shared by every route of the local HTTP interface: JSON
// objects list their keys in ascending byte order, non-ASCII text is written
// as UTF-8 (never \u-escaped), and each reply names its charset.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/message.h"

namespace agent::http {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";
inline constexpr const char* kTextContentType = "text/plain; charset=utf-8";

// The JSON text of `value`. nlohmann::json's object keeps its keys sorted by
// byte order; invalid UTF-8 in a string is replaced by U+FFFD instead of
// throwing.
std::string DumpJson(const nlohmann::json& value);

// Status `status` with `value` as JSON.
void ReplyJson(Response& res, const nlohmann::json& value, int status = 200);

// Status `status` with `json_text`, which is already JSON text.
void ReplyJsonText(Response& res, std::string json_text, int status = 200);

// Status `status` with `text` as plain text.
void ReplyText(Response& res, std::string_view text, int status = 200);

// `when` as an RFC 3339 date-time in the local time zone: "2024-05-01T10:00:00+08:00"
// ("Z" for UTC). With `fractional`, the fraction of the second follows,
// without trailing zeros and left out when zero ("10:00:00.25+08:00").
std::string FormatRfc3339(std::chrono::system_clock::time_point when, bool fractional);

}  // namespace agent::http
