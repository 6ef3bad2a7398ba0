#include "listener/http/http.h"

#include <algorithm>
#include <charconv>

#include <boost/beast/http/status.hpp>

#include "common/base64/base64.h"
#include "common/net/buffered_conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/relay.h"
#include "common/netip/addr.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener::http {
namespace socks5 = transport::socks5;
namespace auth = component::auth;
namespace {

constexpr std::size_t kMaxHead = 1 << 20;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The standard reason phrase of a status code, empty for unknown codes.
std::string_view Reason(int code) {
  const auto status = boost::beast::http::int_to_status(static_cast<unsigned>(code));
  if (status == boost::beast::http::status::unknown) return "";
  const auto r = boost::beast::http::obsolete_reason(status);
  return {r.data(), r.size()};
}

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A stream with the bytes read ahead of what was consumed.
struct Stream {
  net::Conn& c;
  std::string ahead;

  Task<Result<std::string>> ReadHead() {
    for (;;) {
      if (auto end = ahead.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = ahead.substr(0, end + 2);
        ahead.erase(0, end + 4);
        co_return head;
      }
      if (ahead.size() > kMaxHead) co_return Fail(Error("header too large"));
      std::array<std::byte, 4096> buf{};
      auto n = co_await c.Read(buf);
      if (!n) co_return Fail(n.error());
      ahead.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  Task<Result<std::size_t>> ReadSome(std::span<std::byte> into) {
    if (!ahead.empty()) {
      const std::size_t n = std::min(ahead.size(), into.size());
      std::memcpy(into.data(), ahead.data(), n);
      ahead.erase(0, n);
      co_return n;
    }
    co_return co_await c.Read(into);
  }
  Task<Result<std::string>> ReadLine() {
    for (;;) {
      if (auto end = ahead.find("\r\n"); end != std::string::npos) {
        std::string line = ahead.substr(0, end);
        ahead.erase(0, end + 2);
        co_return line;
      }
      if (ahead.size() > kMaxHead) co_return Fail(Error("line too long"));
      std::array<std::byte, 4096> buf{};
      auto n = co_await c.Read(buf);
      if (!n) co_return Fail(n.error());
      ahead.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
};

// Copies `n` bytes, or everything until end of stream when `n` is unset.
Task<Result<void>> CopyBody(Stream& from, net::Conn& to, std::optional<std::uint64_t> n) {
  std::array<std::byte, 16384> buf{};
  std::uint64_t left = n.value_or(~0ull);
  while (left > 0) {
    auto want = std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
    auto got = co_await from.ReadSome(want);
    if (!got) {
      if (!n && got.error().Is(net::ErrEof)) co_return Result<void>{};
      co_return Fail(got.error());
    }
    auto w = co_await to.Write(want.first(*got));
    if (!w) co_return Fail(w.error());
    left -= *got;
  }
  co_return Result<void>{};
}

// Relays a chunked body as it stands, up to its last chunk and trailers.
Task<Result<void>> CopyChunked(Stream& from, net::Conn& to) {
  for (;;) {
    auto line = co_await from.ReadLine();
    if (!line) co_return Fail(line.error());
    std::uint64_t size = 0;
    auto sv = Trim(*line);
    auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), size, 16);
    if (ec != std::errc() || size > UINT64_MAX - 2) co_return Fail(Error("malformed chunked encoding"));
    std::string head = *line + "\r\n";
    auto w = co_await to.Write(Bytes(head));
    if (!w) co_return Fail(w.error());
    if (size == 0) {
      for (;;) {
        auto trailer = co_await from.ReadLine();
        if (!trailer) co_return Fail(trailer.error());
        std::string t = *trailer + "\r\n";
        auto wt = co_await to.Write(Bytes(t));
        if (!wt) co_return Fail(wt.error());
        if (trailer->empty()) co_return Result<void>{};
      }
    }
    if (auto r = co_await CopyBody(from, to, size + 2); !r) co_return Fail(r.error());
  }
}

Result<Headers> ParseHeaders(std::string_view head, std::string& first_line) {
  Headers h;
  auto eol = head.find("\r\n");
  first_line = std::string(head.substr(0, eol));
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    auto line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(Error("malformed MIME header line"));
    h.items.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return h;
}

bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return major >= 0 && major <= 9 && minor >= 0 && minor <= 9;
}

Result<Request> ParseRequest(std::string_view head) {
  std::string line;
  auto h = ParseHeaders(head, line);
  if (!h) return Fail(h.error());
  Request r;
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return Fail(Error("malformed HTTP request"));
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!ParseVersion(std::string_view(line).substr(sp2 + 1), r.major, r.minor)) {
    return Fail(Error("malformed HTTP version"));
  }
  r.headers = std::move(*h);
  return r;
}

// Scheme, host and path of a request target.
struct Url {
  std::string scheme, host, path;
};
Url ParseUrl(const std::string& target) {
  Url u;
  auto sep = target.find("://");
  if (sep == std::string::npos || target.starts_with("/")) {
    u.path = target;
    return u;
  }
  u.scheme = Lower(target.substr(0, sep));
  auto rest = target.substr(sep + 3);
  auto slash = rest.find_first_of("/?");
  u.host = rest.substr(0, slash);
  if (auto at = u.host.rfind('@'); at != std::string::npos) u.host.erase(0, at + 1);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.path.empty() && u.path[0] == '?') u.path = "/" + u.path;
  return u;
}

// "host[:port]" without a ":80" port.
std::string StripPort80(const std::string& host) {
  auto split = common::netip::SplitHostPort(host);
  if (!split || split->second != "80") return host;
  const auto& h = split->first;
  return h.find(':') != std::string::npos ? "[" + h + "]" : h;
}

std::string WithDefaultPort(const std::string& host, std::string_view port) {
  if (common::netip::SplitHostPort(host)) return host;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h + ":" + std::string(port);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::string(port);
  return h + ":" + std::string(port);
}

std::string ResponseHead(int major, int minor, int code, std::string_view reason, Headers h) {
  std::sort(h.items.begin(), h.items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = fmt::format("HTTP/{}.{} {:03d} {}\r\n", major, minor, code, reason);
  out += h.Write();
  out += "\r\n";
  return out;
}

void MarkKeepAlive(Headers& h, bool keep_alive) {
  if (keep_alive) {
    h.Set("Proxy-Connection", "keep-alive");
    h.Set("Connection", "keep-alive");
    h.Set("Keep-Alive", "timeout=4");
  } else {
    h.Del("Connection");
    h.Set("Connection", "close");
  }
}

struct Response {
  int code = 0;
  Headers headers;
};

// Opens a tunnel connection to `address` for the request's records.
Task<Result<net::ConnPtr>> DialTunnel(const std::string& address, const net::Conn& client, constant::Tunnel& tunnel,
                                      const Additions& additions) {
  auto target = socks5::ParseAddr(address);
  if (!target) co_return Fail(socks5::SocksError(socks5::kErrAddressNotSupported));
  auto ex = co_await asio::this_coro::executor;
  auto [near, far] = net::deadline::Pipe(ex);
  auto meta = inbound::NewHTTP(*target, client, additions);
  asio::co_spawn(ex, tunnel.HandleTCPConn(std::move(far), std::move(meta)), asio::detached);
  co_return std::move(near);
}

struct Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;  // unset with `chunked` false: until end of stream
};
Framing FramingOf(const Headers& h, bool no_body) {
  Framing f;
  if (no_body) {
    f.length = 0;
    return f;
  }
  if (Lower(h.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    f.chunked = true;
    return f;
  }
  if (h.Has("Content-Length")) {
    std::uint64_t n = 0;
    auto v = h.Get("Content-Length");
    if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) f.length = n;
  }
  return f;
}

Task<Result<void>> CopyFramed(Stream& from, net::Conn& to, const Framing& f) {
  if (f.chunked) co_return co_await CopyChunked(from, to);
  co_return co_await CopyBody(from, to, f.length);
}

Task<Result<Response>> ReadResponse(Stream& s) {
  auto head = co_await s.ReadHead();
  if (!head) co_return Fail(head.error());
  std::string line;
  auto h = ParseHeaders(*head, line);
  if (!h) co_return Fail(h.error());
  Response r;
  r.headers = std::move(*h);
  auto sp = line.find(' ');
  if (sp == std::string::npos) co_return Fail(Error("malformed HTTP response"));
  auto code_text = std::string_view(line).substr(sp + 1, 3);
  if (std::from_chars(code_text.data(), code_text.data() + code_text.size(), r.code).ec != std::errc()) {
    co_return Fail(Error("malformed HTTP status code"));
  }
  co_return r;
}

// Forwards one request; gives the response code written, or an error once
// the client can no longer be written to. `keep` turns false when the
// response could only end by closing.
Task<Result<void>> Forward(Stream& client, Request& req, const Url& url, constant::Tunnel& tunnel,
                           const Additions& additions, bool& keep) {
  const bool no_req_body = false;
  const Framing req_body = FramingOf(req.headers, no_req_body);
  RemoveHopByHopHeaders(req.headers);
  auto upstream = co_await DialTunnel(WithDefaultPort(req.host, "80"), client.c, tunnel, additions);
  if (!upstream) co_return Fail(upstream.error());
  auto& up = **upstream;
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, url.path, req.host);
  req.headers.Del("Host");
  out += req.headers.Write();
  if (req_body.chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  if (auto w = co_await up.Write(Bytes(out)); !w) co_return Fail(w.error());
  Framing body = req_body;
  if (!body.chunked && !body.length) body.length = 0;
  if (auto r = co_await CopyFramed(client, up, body); !r) co_return Fail(r.error());

  Stream from{up, {}};
  auto resp = co_await ReadResponse(from);
  if (!resp) co_return Fail(resp.error());
  const bool no_body = req.method == "HEAD" || resp->code == 204 || resp->code == 304 || resp->code / 100 == 1;
  const Framing f = FramingOf(resp->headers, no_body);
  RemoveHopByHopHeaders(resp->headers);
  if (f.chunked) resp->headers.Set("Transfer-Encoding", "chunked");
  if (!f.chunked && !f.length) keep = false;
  MarkKeepAlive(resp->headers, keep);
  std::string head = ResponseHead(req.major, req.minor, resp->code, Reason(resp->code), resp->headers);
  auto w = co_await client.c.Write(Bytes(head));
  if (!w) {
    up.Close();
    keep = false;
    co_return Result<void>{};
  }
  auto copied = co_await CopyFramed(from, client.c, f);
  up.Close();
  if (!copied) keep = false;
  co_return Result<void>{};
}

Task<void> HandleUpgrade(std::unique_ptr<net::Conn> conn, std::string ahead, Request req, Url url,
                         constant::Tunnel& tunnel, Additions additions) {
  RemoveProxyHeaders(req.headers);
  req.host = StripPort80(req.host.empty() ? url.host : req.host);
  auto upstream = co_await DialTunnel(WithDefaultPort(req.host, "80"), *conn, tunnel, additions);
  if (!upstream) {
    conn->Close();
    co_return;
  }
  auto& up = **upstream;
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, url.path, req.host);
  req.headers.Del("Host");
  out += req.headers.Write() + "\r\n";
  Stream from{up, {}};
  if (auto w = co_await up.Write(Bytes(out)); w) {
    auto resp = co_await ReadResponse(from);
    if (resp) {
      RemoveProxyHeaders(resp->headers);
      std::string head = ResponseHead(req.major, req.minor, resp->code, Reason(resp->code), resp->headers);
      if (resp->code == 101) {
        if (auto wc = co_await conn->Write(Bytes(head)); wc) {
          auto left = std::make_unique<net::CachedConn>(
              std::move(conn), std::vector<std::byte>(Bytes(ahead).begin(), Bytes(ahead).end()));
          auto right = std::make_unique<net::CachedConn>(
              std::move(*upstream), std::vector<std::byte>(Bytes(from.ahead).begin(), Bytes(from.ahead).end()));
          co_await net::Relay(*left, *right);
          co_return;
        }
      } else {
        resp->headers.Set("Connection", "close");
        head = ResponseHead(req.major, req.minor, resp->code, Reason(resp->code), resp->headers);
        if (auto wc = co_await conn->Write(Bytes(head)); wc) {
          (void)co_await CopyFramed(from, *conn, FramingOf(resp->headers, req.method == "HEAD"));
        }
      }
    }
  }
  up.Close();
  conn->Close();
}

std::string ErrorResponse(const Request& req, int code, Headers h, bool keep_alive) {
  h.Set("Content-Length", "0");
  MarkKeepAlive(h, keep_alive);
  return ResponseHead(req.major, req.minor, code, Reason(code), std::move(h));
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items)
    if (IEquals(k, name)) return v;
  return {};
}
bool Headers::Has(std::string_view name) const {
  return std::any_of(items.begin(), items.end(), [&](const auto& kv) { return IEquals(kv.first, name); });
}
void Headers::Del(std::string_view name) {
  std::erase_if(items, [&](const auto& kv) { return IEquals(kv.first, name); });
}
void Headers::Set(std::string name, std::string value) {
  Del(name);
  items.emplace_back(std::move(name), std::move(value));
}
std::string Headers::Write() const {
  std::string out;
  for (const auto& [k, v] : items) out += k + ": " + v + "\r\n";
  return out;
}

void RemoveProxyHeaders(Headers& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

void RemoveHopByHopHeaders(Headers& h) {
  RemoveProxyHeaders(h);
  for (auto name : {"TE", "Trailers", "Transfer-Encoding", "Upgrade"}) h.Del(name);
  const std::string connection = h.Get("Connection");
  const bool had = h.Has("Connection");
  h.Del("Connection");
  if (!had) return;
  std::string_view rest = connection;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto token = Trim(rest.substr(0, comma));
    if (!token.empty()) h.Del(token);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

bool IsUpgradeRequest(const Headers& h) {
  for (const auto& [k, v] : h.items) {
    if (!IEquals(k, "Connection")) continue;
    std::string_view rest = v;
    while (true) {
      auto comma = rest.find(',');
      if (IEquals(Trim(rest.substr(0, comma)), "upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credential) {
  auto plain = common::base64::Decode(credential, common::base64::Encoding::Std);
  if (!plain) return Fail(plain.error());
  auto colon = plain->find(':');
  if (colon == std::string::npos) return Fail(Error("invalid login"));
  return std::pair{plain->substr(0, colon), plain->substr(colon + 1)};
}

Task<void> HandleConn(net::ConnPtr raw, constant::Tunnel& tunnel, auth::AuthStorePtr store, Additions additions) {
  std::unique_ptr<net::Conn> conn = std::move(raw);
  auto authenticator = store ? store->Authenticator() : nullptr;
  Additions own = additions;
  own.push_back(inbound::Placeholder());
  bool trusted = authenticator == nullptr;
  Stream client{*conn, {}};
  const std::string peer = conn->RemoteAddr().String();
  for (;;) {
    auto head = co_await client.ReadHead();
    if (!head) break;
    auto req = ParseRequest(*head);
    if (!req) break;
    const bool keep_alive = Lower(Trim(req->headers.Get("Proxy-Connection"))) == "keep-alive";

    // Authentication.
    std::optional<int> failure;
    Headers failure_headers;
    std::string user;
    auto cred = req->headers.Get("Proxy-Authorization");
    std::string_view basic = cred;
    const bool has_basic = basic.starts_with("Basic ");
    basic = has_basic ? basic.substr(6) : std::string_view{};
    if (basic.empty() && authenticator) {
      failure = 407;
      failure_headers.Set("Proxy-Authenticate", "Basic");
    } else {
      auto decoded = DecodeBasicProxyAuthorization(basic);
      if (decoded) user = decoded->first;
      if (!authenticator || (decoded && authenticator->Verify(decoded->first, decoded->second))) {
        log::Debugln("Auth success from {} -> {}", peer, user);
        trusted = true;
      } else {
        log::Infoln("Auth failed from {}", peer);
        failure = 403;
      }
    }
    if (!trusted || failure) {
      if (!failure) failure = 407;
      auto resp = ErrorResponse(*req, *failure, failure_headers, keep_alive);
      auto w = co_await conn->Write(Bytes(resp));
      if (!w || !keep_alive) break;
      continue;
    }
    own.back() = inbound::WithInUser(user);

    if (req->method == "CONNECT") {
      auto line = fmt::format("HTTP/{}.{} {:03d} {}\r\n\r\n", req->major, req->minor, 200, "Connection established");
      auto w = co_await conn->Write(Bytes(line));
      if (!w) break;
      auto meta = inbound::NewHTTPS(req->target, *conn, own);
      net::ConnPtr handed = std::move(conn);
      if (!client.ahead.empty()) {
        auto bytes = Bytes(client.ahead);
        handed = std::make_unique<net::CachedConn>(std::move(handed), std::vector<std::byte>(bytes.begin(), bytes.end()));
      }
      co_await tunnel.HandleTCPConn(std::move(handed), std::move(meta));
      co_return;
    }

    Url url = ParseUrl(req->target);
    req->host = url.host;
    if (auto h = req->headers.Get("Host"); req->headers.Has("Host")) req->host = h;
    if (IsUpgradeRequest(req->headers)) {
      co_await HandleUpgrade(std::move(conn), std::move(client.ahead), std::move(*req), std::move(url), tunnel, own);
      co_return;
    }
    req->host = StripPort80(req->host.empty() ? url.host : req->host);
    bool keep = keep_alive;
    if (url.scheme.empty() || req->host.empty()) {
      auto resp = ErrorResponse(*req, 400, {}, keep);
      if (auto w = co_await conn->Write(Bytes(resp)); !w) break;
    } else if (auto fwd = co_await Forward(client, *req, url, tunnel, own, keep); !fwd) {
      auto resp = ErrorResponse(*req, 502, {}, keep);
      if (auto w = co_await conn->Write(Bytes(resp)); !w) break;
    }
    if (!keep) break;
  }
  conn->Close();
}

Result<inbound::ProxyListenerPtr> NewWithConfig(const inbound::AuthServer& settings, constant::Tunnel& tunnel,
                                                Additions additions) {
  return inbound::NewProxyListener(settings, tunnel, std::move(additions), "DEFAULT-HTTP", HandleConn);
}

}  // namespace zentra::listener::http
