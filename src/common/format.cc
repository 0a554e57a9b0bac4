/*
 * Shows raw bytes as printable ASCII: the cut comes before the escaping, so the limit counts input
 * bytes, and one byte can grow to four characters (a line feed becomes \x0a).
 */
#include "common/format.h"

namespace agent::common {

std::string Excerpt(std::string_view bytes, size_t limit) {
  const std::string_view shown = bytes.substr(0, limit);
  std::string out;
  out.reserve(shown.size());
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x" + HexOf({&byte, 1});
    }
  }
  if (shown.size() < bytes.size()) out += fmt::format("...({} bytes)", bytes.size());
  return out;
}

}  // namespace agent::common
