#pragma once
// The request router of the REST control API: path patterns with `{name}`
// segments and `*` suffixes, per-route middlewares, and the request context
// handlers read the request from and write their reply into.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/coro/asio.h"
#include "constant/adapters.h"
#include "constant/provider/interface.h"
#include "hub/route/message.h"

namespace zentra::hub::route {

using Request = http::Request;
using Response = http::Response;

/// The connection side that a live stream writes to.
class Stream {
 public:
  virtual ~Stream() = default;
  /// Answers the WebSocket opening handshake; false when it failed (the
  /// WebSocket server has answered the request itself).
  virtual Task<bool> Upgrade() = 0;
  /// Sends one record: a text frame after `Upgrade`, else a chunk of a
  /// streamed response whose head (the context's reply headers) goes out with
  /// the first record. False once the client is gone.
  virtual Task<bool> Send(std::string record) = 0;
};

/// One request on its way through the router.
struct Ctx {
  Ctx(const Request& r, Stream* s);

  const Request& req;
  Stream* stream;
  /// The reply; handlers set status, headers and body.
  Response res;
  /// Set when the handler answered through `stream` instead of `res`.
  bool streamed = false;
  /// Runs once the reply in `res` has been written to the client (or could
  /// not be); the connection is then closed.
  std::function<void()> after_reply;

  /// The path as sent (percent-escapes kept) and the query's pairs, decoded.
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  /// The route's `{name}` segments, as sent.
  std::map<std::string, std::string> params;

  // Values the name middlewares attach.
  std::string proxy_name, provider_name;
  constant::ProxyPtr proxy;
  constant::provider::ProxyProviderPtr provider;
  constant::provider::RuleProviderPtr rule_provider;

  /// The first value of a query key; empty when missing.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  /// The first value of a request header; empty when missing.
  std::string Header(std::string_view name) const;
  /// Whether the request asks for a WebSocket: the Upgrade header exactly
  /// "websocket".
  bool IsWebSocket() const { return Header("Upgrade") == "websocket"; }
};

using Handler = std::function<Task<void>(Ctx&)>;
/// Runs before a handler; false when it has answered and the chain ends.
using Middleware = std::function<Task<bool>(Ctx&)>;

class Router {
 public:
  /// `pattern`: "/" separated segments; "{name}" matches one segment, a last
  /// segment "*" matches the rest of the path.
  void Add(http::verb method, std::string pattern, std::vector<Middleware> middlewares, Handler handler);
  /// Whether some route's pattern matches the path (any method).
  bool Matches(std::string_view path) const;
  /// Runs the best-matching route for the path: a route of the request's
  /// method, else 405 after the middlewares of the path's routes (name
  /// look-ups answer first); no route: 404. Both in plain text.
  Task<void> Serve(Ctx& ctx) const;

 private:
  struct Route {
    http::verb method;
    std::vector<std::string> segments;
    std::vector<Middleware> middlewares;
    Handler handler;
  };
  // The literal-segment score of a match; none when the pattern does not match.
  static std::optional<int> Match(const Route& r, const std::vector<std::string_view>& path,
                                  std::map<std::string, std::string>* params);
  std::vector<Route> routes_;
};

// ---- Reply conventions.

/// Compact JSON followed by a newline; <, > and & inside strings as \u003c,
/// \u003e, \u0026. A value that cannot be encoded gives a plain-text 500.
void JSON(Ctx& ctx, http::status status, const nlohmann::ordered_json& value);
void JSON(Ctx& ctx, http::status status, const nlohmann::json& value);
/// {"message": text} with the status.
void ErrorReply(Ctx& ctx, http::status status, std::string_view message);
/// A status without body.
void NoContent(Ctx& ctx);
/// A plain-text reply.
void Text(Ctx& ctx, http::status status, std::string_view text);
/// The JSON text of a record, newline included; none when it cannot be encoded.
std::optional<std::string> EncodeRecord(const nlohmann::ordered_json& value);

inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kBodyInvalid = "Body invalid";
inline constexpr std::string_view kNotFound = "Resource not found";
inline constexpr std::string_view kTimeout = "Timeout";

/// A path segment with its percent-escapes decoded ("+" stays "+"); the
/// segment as sent when its escapes are invalid.
std::string Unescape(std::string_view segment);
/// `Unescape` of a route parameter.
std::string EscapeParam(const Ctx& ctx, const std::string& key);

}  // namespace zentra::hub::route
