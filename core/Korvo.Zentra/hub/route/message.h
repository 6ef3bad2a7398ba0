#pragma once
// The request and reply of the REST API as the handlers see them: a method,
// a target, ordered header lines and a body, with the status, method and
// header names the handlers use. The server reads them with common/http and
// writes the reply in `Head` form.

#include <string>
#include <string_view>

#include "common/http/http.h"

namespace zentra::hub::route::http {

enum class verb { unknown, delete_, get, head, post, put, connect, options, trace, patch };
/// The method of a request line; `unknown` for any other.
verb string_to_verb(std::string_view method);

enum class status : unsigned {
  switching_protocols = 101,
  ok = 200,
  no_content = 204,
  temporary_redirect = 307,
  bad_request = 400,
  unauthorized = 401,
  not_found = 404,
  method_not_allowed = 405,
  payload_too_large = 413,
  internal_server_error = 500,
  not_implemented = 501,
  service_unavailable = 503,
  gateway_timeout = 504,
};
/// The reason text of a status line ("Not Found").
std::string_view reason(status s);

enum class field {
  access_control_allow_headers,
  access_control_allow_methods,
  access_control_allow_origin,
  access_control_max_age,
  connection,
  content_length,
  content_type,
  location,
  vary,
};
/// The header name of a field ("Content-Type").
std::string_view name(field f);

/// A request: its head as read, and the whole body.
class Request {
 public:
  Request() = default;
  Request(common::http::RequestHead head, std::string body);

  verb method() const { return method_; }
  const std::string& method_string() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  /// 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned version() const { return static_cast<unsigned>(head_.major * 10 + head_.minor); }
  const std::string& body() const { return body_; }
  /// The first value of a header; empty when missing.
  std::string Header(std::string_view name) const { return head_.headers.Get(name); }
  bool HasHeader(std::string_view name) const { return head_.headers.Has(name); }
  /// HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with "keep-alive".
  bool keep_alive() const;
  const common::http::RequestHead& head() const { return head_; }

 private:
  common::http::RequestHead head_;
  verb method_ = verb::unknown;
  std::string body_;
};

/// A reply: status, header lines in the order they were set, and body.
class Response {
 public:
  void version(unsigned v) { version_ = v; }
  unsigned version() const { return version_; }
  void result(status s) { status_ = s; }
  status result() const { return status_; }
  /// Replaces every line of the name by one line at the end.
  void set(field f, std::string_view value) { headers_.Set(std::string(name(f)), std::string(value)); }
  void set(std::string_view n, std::string_view value) { headers_.Set(std::string(n), std::string(value)); }
  /// Adds one more line.
  void insert(field f, std::string_view value) { headers_.Add(std::string(name(f)), std::string(value)); }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }
  const common::http::Headers& headers() const { return headers_; }
  /// "Connection: close" on HTTP/1.1 when false, "Connection: keep-alive" on
  /// HTTP/1.0 when true.
  void keep_alive(bool keep);
  /// "Content-Length" of the body; none for 1xx, 204 and 304 replies.
  void prepare_payload();
  /// The status line and header lines with the empty line.
  std::string Head() const;

 private:
  unsigned version_ = 11;
  status status_ = status::ok;
  common::http::Headers headers_;
  std::string body_;
};

}  // namespace zentra::hub::route::http
