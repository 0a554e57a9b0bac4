/*
 * Pins how Excerpt turns arbitrary bytes into printable ASCII: control bytes, non-ASCII bytes and
 * backslashes are escaped, and cut text is followed by its full size.
 */
#include "common/format.h"

#include <string>

#include <gtest/gtest.h>

namespace agent::common {
namespace {

TEST(ExcerptTest, OutsideBytesBecomeOneShortLineOfAscii) {
  struct Case {
    std::string bytes;
    size_t limit;
    std::string shown;
  };
  // The limit counts input bytes, not output characters: two 0xff bytes at limit 1 show one whole
  // escape.
  const Case cases[] = {
      {"", 10, ""},
      {R"({"Metric":"a b"})", 100, R"({"Metric":"a b"})"},
      {"a\\b", 10, "a\\\\b"},
      {std::string("\x00\x1f\x7f\xff", 4), 10, "\\x00\\x1f\\x7f\\xff"},
      {"tab\there\n", 20, "tab\\x09here\\x0a"},
      {"\xc3\xa9", 10, "\\xc3\\xa9"},
      {"abc", 3, "abc"},
      {"abcdef", 3, "abc...(6 bytes)"},
      {"\xff\xff", 1, "\\xff...(2 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Excerpt(c.bytes, c.limit), c.shown) << c.shown;
  }
  EXPECT_EQ(Excerpt(std::string(1000, 'x')), std::string(kExcerptBytes, 'x') + "...(1000 bytes)");
}

}  // namespace
}  // namespace agent::common
