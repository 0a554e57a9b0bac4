/*
 * Checks the request and response types on their own, with no listener or socket. Header names
 * compare without case and header text that would break the line format is dropped, while query
 * parameters compare exactly and keep their order.
 */
#include "http/message.h"

#include <gtest/gtest.h>

namespace agent::http {
namespace {

TEST(MessageTest, HeadersMatchWithoutCaseAndContentTypeStaysSingle) {
  Response res;
  res.set_content("a", "text/plain");
  res.set_content("b", "application/json");
  EXPECT_EQ(res.body, "b");
  EXPECT_EQ(res.headers.count("CONTENT-TYPE"), 1u);
  EXPECT_EQ(res.get_header_value("content-type"), "application/json");

  // A name or value that could end the header line is not written at all.
  res.set_header("X-Split", "a\r\nSet-Cookie: x");
  res.set_header("X-Split\n", "a");
  EXPECT_EQ(res.headers.count("X-Split"), 0u);
  // Only Content-Type is left: neither rejected call stored even a part of its header.
  EXPECT_EQ(res.headers.size(), 1u);

  Request req;
  req.headers.emplace("X-Forwarded-For", "10.0.0.1");
  req.headers.emplace("x-forwarded-for", "10.0.0.2");
  // The index counts from 0 among the values of one name, whatever case each was added in; past
  // the last one the result is empty.
  EXPECT_EQ(req.get_header_value("X-FORWARDED-FOR", 1), "10.0.0.2");
  EXPECT_EQ(req.get_header_value("X-Forwarded-For", 2), "");
}

TEST(MessageTest, ParamsKeepTheirOrderAndCase) {
  Request req;
  req.params = {{"seconds", "5"}, {"seconds", "7"}, {"Type", "x"}};
  EXPECT_TRUE(req.has_param("seconds"));
  EXPECT_EQ(req.get_param_value("seconds"), "5");
  EXPECT_EQ(req.get_param_value("seconds", 1), "7");
  EXPECT_EQ(req.get_param_value("seconds", 2), "");
  EXPECT_FALSE(req.has_param("type"));
  EXPECT_EQ(req.get_param_value("type"), "");
}

}  // namespace
}  // namespace agent::http
