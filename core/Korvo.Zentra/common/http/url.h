#pragma once
// URLs of the engine's HTTP users: absolute "scheme://authority/path?query"
// texts and the absolute-form targets of proxy requests. The authority is
// parsed by Boost.URL; path and query are kept as written, since clients send
// bytes there that the grammar does not allow and a proxy passes them on.

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::common::http {

struct Url {
  std::string scheme;  // in lower case
  std::string user, password;
  bool has_userinfo = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // as written; empty when none
  std::string path;  // as written; empty when none
  std::string query;  // without the '?'
  bool has_query = false;
  std::string fragment;

  /// What a request line carries: the path ("/" when empty) and the query.
  std::string Target() const;
  /// "host[:port]" with an IPv6 host in brackets, the port left out when it is
  /// empty or the scheme's default.
  std::string Authority() const;
  /// "host:port", with the scheme's default port when none is written.
  std::string HostPort() const;
  /// The URL as text.
  std::string String() const;
  /// "scheme://host[:port]": the form logs and error texts show, with no
  /// credentials, path or query.
  std::string Redacted() const;
};

/// The default port of "http", "https", "ws" and "wss"; empty for others.
std::string_view DefaultPort(std::string_view scheme);

/// `ref` (a Location header: absolute, or relative to `base`) as an absolute
/// URL. Error: "failed to parse Location header".
Result<Url> ResolveReference(const Url& base, std::string_view ref);

/// The text with its %XX escapes decoded (user names and passwords of a URL);
/// a text with a broken escape unchanged.
std::string Unescape(std::string_view text);

/// `text` with the user information of its authority left out
/// ("s://user:pass@host/p" gives "s://host/p"): the form in which error texts
/// and log lines quote a URL, also one that does not parse. A text without
/// "://" is returned as it is.
std::string WithoutUserinfo(std::string_view text);

/// Parses an absolute URL; the errors quote it without its user information.
/// Errors: "parse \"<url>\": missing protocol scheme",
/// "parse \"<url>\": missing ']' in host", "parse \"<url>\": invalid port",
/// "parse \"<url>\": invalid host".
Result<Url> ParseUrl(std::string_view text);

}  // namespace zentra::common::http
