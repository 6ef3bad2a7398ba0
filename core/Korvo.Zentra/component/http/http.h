#pragma once
// The one function through which the engine makes its own HTTP downloads
// (provider lists and rule sets, geodata, the web UI, release files). Every
// connection it needs goes into the routing tunnel as the engine's own traffic
// (so the rules, or a named proxy, decide how it leaves), and only when the
// tunnel cannot take it at all is dialled directly. TLS settings come from the
// certificate store; a process-wide user agent is stamped on every request.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http/http.h"
#include "component/ca/ca.h"
#include "context/context.h"

namespace zentra::component::http {

/// Header fields as callers give them: name -> values in order.
using Header = std::map<std::string, std::vector<std::string>>;

struct Settings {
  /// A proxy or group of the tunnel's table that carries every connection;
  /// empty: the rules decide.
  std::string special_proxy;
  ca::Option ca_option;
};
using Option = std::function<void(Settings&)>;
Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option option);

/// Replaces the process-wide user agent (empty: none is sent).
void SetUA(std::string ua);
std::string UA();

/// Most redirects followed before the request fails.
inline constexpr int kMaxRedirects = 10;

/// A response whose body is still on the connection.
class Response {
 public:
  Response(context::Context ctx, common::net::ConnPtr conn, std::unique_ptr<common::http::Reader> reader,
           common::http::ResponseHead head, common::http::Framing framing);
  ~Response();
  int StatusCode() const { return head_.code; }
  /// The status line after the version: "404 Not Found".
  std::string Status() const;
  const common::http::Headers& Header() const { return head_.headers; }
  /// Reads the body to its end; more than `limit` bytes fail with
  /// "http: body too large". The request's context bounds the reading.
  Task<Result<std::string>> ReadBody(std::size_t limit);
  /// Drops the connection (also done on destruction).
  void Close();

 private:
  context::Context ctx_;
  common::net::ConnPtr conn_;
  std::unique_ptr<common::http::Reader> reader_;
  common::http::ResponseHead head_;
  common::http::Framing framing_;
};
using ResponsePtr = std::unique_ptr<Response>;

/// Sends `method` (upper-cased) to `url` and returns the response head; any
/// status is a success here. `ctx` bounds connecting, sending and reading the
/// body. Redirects are followed, at most `kMaxRedirects`. Errors name the URL
/// by scheme, host and port only.
Task<Result<ResponsePtr>> HttpRequest(context::Context ctx, std::string url, std::string method,
                                      const Header* header = nullptr, std::optional<std::string> body = std::nullopt,
                                      std::vector<Option> options = {});

}  // namespace zentra::component::http
