#include "http/message.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace agent::http {
namespace {

// Bytes compare as unsigned, ASCII letters folded to lower case.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

template <typename Map>
std::string nthValue(const Map& map, const std::string& name, size_t id) {
  auto [first, last] = map.equal_range(name);
  if (static_cast<size_t>(std::distance(first, last)) <= id) return "";
  return std::next(first, static_cast<std::ptrdiff_t>(id))->second;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](unsigned char x, unsigned char y) { return lower(x) < lower(y); });
}

std::string Request::get_param_value(const std::string& name, size_t id) const { return nthValue(params, name, id); }

std::string Request::get_header_value(const std::string& name, size_t id) const { return nthValue(headers, name, id); }

void Response::set_header(const std::string& name, const std::string& value) {
  if (hasLineBreak(name) || hasLineBreak(value)) return;
  headers.emplace(name, value);
}

void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
}

std::string Response::get_header_value(const std::string& name, size_t id) const { return nthValue(headers, name, id); }

}  // namespace agent::http
