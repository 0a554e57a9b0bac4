// The request and the answer as the routes of the local HTTP interface see
// them: plain records that the listener fills from what the server library
// has parsed, and turns back into a reply. Handlers and their tests need no
// HTTP library to build or read them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace agent::http {

// Orders header names without regard to ASCII case, as HTTP compares them.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

using Headers = std::multimap<std::string, std::string, HeaderNameLess>;
// Query parameters, with their names as sent.
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  std::string version;
  Headers headers;
  Params params;
  std::string body;
  std::string remote_addr;
  int remote_port = -1;

  bool has_param(const std::string& name) const { return params.contains(name); }
  // The id-th value of the parameter (in the order sent), "" when there is none.
  std::string get_param_value(const std::string& name, size_t id = 0) const;
  // The id-th value of the header, "" when there is none.
  std::string get_header_value(const std::string& name, size_t id = 0) const;
};

struct Response {
  int status = -1;  // 200 when a handler leaves it unset
  Headers headers;
  std::string body;

  // Adds a header; a name or value with CR or LF is dropped, so that no text
  // can start a header of its own.
  void set_header(const std::string& name, const std::string& value);
  // `content` as the body, with `content_type` as its only Content-Type.
  void set_content(std::string content, const std::string& content_type);
  std::string get_header_value(const std::string& name, size_t id = 0) const;
};

}  // namespace agent::http
