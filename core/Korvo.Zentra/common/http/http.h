#pragma once
// HTTP/1.x over the engine's connections: request and response heads, body
// framing (lengths and chunked bodies, relayed or decoded), a reader that
// keeps the bytes read ahead, a client exchange and a small server loop.
//
// Heads are read leniently (bare LF line ends are accepted) and bounded; each
// error names the part that did not parse ("malformed HTTP status code \"20x\"").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/net/contract/conn.h"

namespace zentra::common::http {

namespace net = common::net;
using net::Task;

/// Header lines in the order they came; names compare without regard to case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> items;
  /// The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  /// Replaces every line of `name` by one line at the end.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  /// "Name: value\r\n" for each line.
  std::string Write() const;
  /// Whether any comma-separated token of the `name` lines equals `token`,
  /// ignoring case ("Connection: keep-alive, Upgrade").
  bool HasToken(std::string_view name, std::string_view token) const;
};

struct RequestHead {
  std::string method, target;
  int major = 1, minor = 1;
  Headers headers;
  /// The request line, the header lines and the empty line.
  std::string Write() const;
};

struct ResponseHead {
  int major = 1, minor = 1;
  int code = 0;
  /// What follows the code on the status line ("OK"); may be empty.
  std::string reason;
  Headers headers;
  /// "HTTP/x.y NNN reason", the header lines and the empty line.
  std::string Write() const;
};

/// Largest head the readers accept by default.
inline constexpr std::size_t kMaxHead = 1 << 20;
/// Most header lines a request head may have.
inline constexpr std::size_t kMaxHeaderLines = 1000;
/// A head beyond `kMaxHead` bytes or a request head beyond `kMaxHeaderLines`
/// lines (a server answers 431).
inline const Error ErrHeadTooLarge{"header too large"};
/// Wrapped by the failure of a request head that parses but frames its body
/// ambiguously (bare CR or LF, a bad or second Content-Length, one beside a
/// Transfer-Encoding).
inline const Error ErrAmbiguousFraming{"malformed HTTP request: ambiguous framing"};

/// A request head up to and including its empty line. Errors: "malformed HTTP
/// request", "malformed HTTP version", "malformed MIME header line", and
/// "malformed HTTP request: ..." for a head whose body framing is ambiguous
/// (a bare LF or CR in a CRLF head, a Content-Length that is not plain
/// digits or disagrees with another, Content-Length with Transfer-Encoding).
Result<RequestHead> ParseRequestHead(std::string_view head);
/// A response head. Errors: "malformed HTTP response \"line\"", "malformed
/// HTTP version \"v\"", "malformed HTTP status code \"c\"", "malformed MIME
/// header line: line".
Result<ResponseHead> ParseResponseHead(std::string_view head);
/// Where the empty line that ends a head finishes in `data` (CRLF or bare LF),
/// searching from `from`.
std::optional<std::size_t> HeadEnd(std::string_view data, std::size_t from = 0);

/// The standard reason phrase of a status code ("Not Found"), empty when the
/// code has none.
std::string_view ReasonPhrase(int code);

/// A header name with each hyphen-separated word capitalised and the rest in
/// lower case ("content-type" -> "Content-Type"); a name holding a space or
/// another byte outside the token set comes back unchanged.
std::string CanonicalHeaderKey(std::string_view key);

/// How a message body ends.
struct Framing {
  bool chunked = false;
  /// The body length; unset with `chunked` false: until the end of stream.
  std::optional<std::uint64_t> length;
};
/// The body of a request: chunked, a Content-Length, or none.
Framing RequestFraming(const Headers& h);
/// The body of a response to `method` with `code`: none for HEAD, 1xx, 204
/// and 304; else chunked, a Content-Length, or until end of stream.
Framing ResponseFraming(const Headers& h, std::string_view method, int code);

/// Reads a connection with the bytes read ahead of what was consumed.
class Reader {
 public:
  explicit Reader(net::Conn& conn, std::size_t max_head = kMaxHead) : conn_(conn), max_head_(max_head) {}
  net::Conn& Conn() { return conn_; }
  /// A head up to and including its empty line; "header too large" beyond
  /// the limit.
  Task<Result<std::string>> ReadHead();
  /// One line without its line end; "line too long" beyond the head limit.
  Task<Result<std::string>> ReadLine();
  /// Bytes read ahead first, then the connection.
  Task<Result<std::size_t>> ReadSome(std::span<std::byte> into);
  /// Waits until at least one byte is read ahead (reading once when none
  /// is); the bytes stay for the next read.
  Task<Result<void>> Peek();
  /// The bytes read ahead and not consumed; the reader keeps none after.
  std::string TakeAhead() { return std::exchange(ahead_, {}); }
  /// Moves up to `max` of the bytes read ahead to the end of `to`; returns
  /// how many.
  std::size_t TakeAheadInto(std::string& to, std::uint64_t max);

 private:
  Task<Result<void>> Fill();
  net::Conn& conn_;
  std::size_t max_head_;
  std::string ahead_;
};

/// Relays a body as it stands: `f.length` bytes, or a chunked body up to its
/// last chunk and trailers (chunk sizes are checked, the framing kept), or
/// everything until end of stream.
Task<Result<void>> CopyBody(Reader& from, net::Conn& to, const Framing& f);
/// Reads a body whole, chunks joined; "http: body too large" beyond `limit`.
Task<Result<std::string>> ReadBody(Reader& from, const Framing& f, std::size_t limit);
/// One chunk of a chunked body: its size line, the data and CRLF. Empty data
/// gives the last chunk with no trailers.
std::string EncodeChunk(std::string_view data);

/// Writes all of `text`.
Task<Result<void>> WriteAll(net::Conn& conn, std::string_view text);

/// A response read by a client.
struct Response {
  ResponseHead head;
  std::string body;
};

/// The client side of an HTTP/1.1 connection: one exchange after another on
/// the same connection, which the caller owns.
class Client {
 public:
  struct Limits {
    std::size_t max_head = 64 * 1024;
    std::size_t max_body = 16 << 20;
  };
  explicit Client(net::Conn& conn) : Client(conn, Limits{}) {}
  Client(net::Conn& conn, Limits limits) : reader_(conn, limits.max_head), limits_(limits) {}
  /// Writes `head` (a Content-Length for a non-empty `body` is added when no
  /// framing is set) and `body`, then reads one response with its body.
  Task<Result<Response>> Exchange(const RequestHead& head, std::string_view body = {});
  /// Bytes that came behind the last response.
  std::string TakeAhead() { return reader_.TakeAhead(); }

 private:
  Reader reader_;
  Limits limits_;
};

/// A request as a server handler sees it.
struct ServerRequest {
  std::string method;
  std::string target;  // path and query
  std::string proto;   // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

/// Serves HTTP/1.x requests on `conn` with `handler` (404 without one) until
/// the peer or a request closes it. Request bodies are bounded by
/// `max_body`.
Task<void> Serve(net::Conn& conn, const Handler& handler, std::size_t max_body = 16 << 20);

}  // namespace zentra::common::http
