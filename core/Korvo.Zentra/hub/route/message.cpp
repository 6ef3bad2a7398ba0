/*
 * Turns the typed methods, statuses and header names of the REST messages into their wire text,
 * and methods back from it. A Request works out its method once, when it is built from a parsed
 * head. A Response gathers state that Head() finally prints, so version, status and body must be
 * settled before keep_alive() and prepare_payload() read them. Head() leaves the body out, so the
 * caller sends that separately.
 */
#include "hub/route/message.h"

#include "common/strings/strings.h"

namespace zentra::hub::route::http {

// The match is exact and case-sensitive: "GET" gives verb::get, while "get" or "BREW" gives
// verb::unknown. The text as received stays available through method_string().
verb string_to_verb(std::string_view method) {
  static constexpr std::pair<std::string_view, verb> kVerbs[] = {
      {"DELETE", verb::delete_}, {"GET", verb::get},         {"HEAD", verb::head},   {"POST", verb::post},
      {"PUT", verb::put},        {"CONNECT", verb::connect}, {"OPTIONS", verb::options},
      {"TRACE", verb::trace},    {"PATCH", verb::patch},
  };
  for (const auto& [text, v] : kVerbs)
    if (text == method) return v;
  return verb::unknown;
}

std::string_view reason(status s) {
  switch (s) {
    case status::switching_protocols: return "Switching Protocols";
    case status::ok: return "OK";
    case status::no_content: return "No Content";
    case status::temporary_redirect: return "Temporary Redirect";
    case status::bad_request: return "Bad Request";
    case status::unauthorized: return "Unauthorized";
    case status::not_found: return "Not Found";
    case status::method_not_allowed: return "Method Not Allowed";
    case status::payload_too_large: return "Payload Too Large";
    case status::internal_server_error: return "Internal Server Error";
    case status::not_implemented: return "Not Implemented";
    case status::service_unavailable: return "Service Unavailable";
    case status::gateway_timeout: return "Gateway Timeout";
  }
  // Reached only by a value cast from outside the enum. With no default label above, a compiler
  // can warn when a new status lacks its text.
  return "<unknown-status>";
}

std::string_view name(field f) {
  switch (f) {
    case field::access_control_allow_headers: return "Access-Control-Allow-Headers";
    case field::access_control_allow_methods: return "Access-Control-Allow-Methods";
    case field::access_control_allow_origin: return "Access-Control-Allow-Origin";
    case field::access_control_max_age: return "Access-Control-Max-Age";
    case field::connection: return "Connection";
    case field::content_length: return "Content-Length";
    case field::content_type: return "Content-Type";
    case field::location: return "Location";
    case field::vary: return "Vary";
  }
  return "";
}

// head_ is declared before method_ and so is initialised first; the verb has to be read from
// head_, since the parameter has already been moved from.
Request::Request(common::http::RequestHead head, std::string body)
    : head_(std::move(head)), method_(string_to_verb(head_.method)), body_(std::move(body)) {}

bool Request::keep_alive() const {
  if (version() >= 11) return !head_.headers.HasToken("Connection", "close");
  return head_.headers.HasToken("Connection", "keep-alive");
}

// Depends on version_, so version() must be called first: a 1.0 reply still at the default 11
// would lose its "keep-alive" line.
void Response::keep_alive(bool keep) {
  // No handler sets "Connection" itself, so the line is the one token.
  if (version_ >= 11 && !keep) set(field::connection, "close");
  if (version_ < 11 && keep) set(field::connection, "keep-alive");
}

void Response::prepare_payload() {
  const auto code = static_cast<unsigned>(status_);
  // These replies carry no body, so a Content-Length set earlier is removed too, not just left
  // unset.
  if (code < 200 || code == 204 || code == 304) {
    headers_.Del(std::string(name(field::content_length)));
    return;
  }
  set(field::content_length, std::to_string(body_.size()));
}

std::string Response::Head() const {
  std::string out = version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(static_cast<unsigned>(status_));
  out += ' ';
  out += reason(status_);
  out += "\r\n";
  out += headers_.Write();
  // The empty line that ends the head; without it a client would read the body as further header
  // lines.
  out += "\r\n";
  return out;
}

}  // namespace zentra::hub::route::http
