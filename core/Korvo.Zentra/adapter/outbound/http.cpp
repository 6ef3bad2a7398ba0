/*
 * Turns a stream to an upstream proxy into a tunnel to the destination by means of the CONNECT
 * method. DialContext builds a dialer and passes it to DialContextWithDialer, which hands the
 * adapter itself to DialUpgraded; the real work on the stream then lies in StreamConnContext. That
 * method runs TLS if configured, checks the target, sends the text from ConnectRequest and lets
 * Exchange judge the reply, all under a guard tied to the caller's context. Bytes read past the
 * reply head already belong to the tunnel, so they travel back and are put in front of the stream.
 */
#include "adapter/outbound/http.h"

#include <optional>
#include <string_view>
#include <vector>

#include "common/base64/base64.h"
#include "common/http/http.h"
#include "common/net/buffered_conn.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/structure/fields.h"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;

const structure::FieldTable<HttpOption>& HttpOption::Fields() {
  static const structure::FieldTable<HttpOption> t{
      structure::F<&HttpOption::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&HttpOption::Name>("Name", {{"proxy", "name"}}),
      structure::F<&HttpOption::Server>("Server", {{"proxy", "server"}}),
      structure::F<&HttpOption::Port>("Port", {{"proxy", "port"}}),
      structure::F<&HttpOption::UserName>("UserName", {{"proxy", "username,omitempty"}}),
      structure::F<&HttpOption::Password>("Password", {{"proxy", "password,omitempty"}}),
      structure::F<&HttpOption::TLS>("TLS", {{"proxy", "tls,omitempty"}}),
      structure::F<&HttpOption::SNI>("SNI", {{"proxy", "sni,omitempty"}}),
      structure::F<&HttpOption::SkipCertVerify>("SkipCertVerify", {{"proxy", "skip-cert-verify,omitempty"}}),
      structure::F<&HttpOption::Fingerprint>("Fingerprint", {{"proxy", "fingerprint,omitempty"}}),
      structure::F<&HttpOption::Certificate>("Certificate", {{"proxy", "certificate,omitempty"}}),
      structure::F<&HttpOption::PrivateKey>("PrivateKey", {{"proxy", "private-key,omitempty"}}),
      structure::F<&HttpOption::Headers>("Headers", {{"proxy", "headers,omitempty"}}),
  };
  return t;
}

namespace {

// The head of a reply may span several reads; anything longer than this is
// refused rather than buffered without end.
constexpr std::size_t kMaxReplyHead = 64 * 1024;

// Makes text fit for an error message: quotes and backslashes get a backslash, control bytes
// become hex, so a line feed shows as \x0a. Bytes from 0x80 up pass unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where plain char is signed, a byte such as 0xc3 would be negative and count as a control
    // byte below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Line breaks in a header value would split the request; they become spaces.
std::string HeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// A space or control byte would end the target early or break the request line. An empty target
// and bytes from 0x80 up pass.
bool ValidTarget(std::string_view target) {
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Sends the request and reads the reply head; gives the bytes that came
// behind the head in the same reads.
Task<Result<std::vector<std::byte>>> Exchange(net::Conn& c, const std::string& request) {
  if (auto w = co_await common::http::WriteAll(c, request); !w) co_return Fail(w.error());
  common::http::Reader reader(c, kMaxReplyHead);
  auto head = co_await reader.ReadHead();
  if (!head) co_return Fail(head.error());
  auto status = common::http::ParseResponseHead(*head);
  if (!status) co_return Fail(status.error());
  // Only 200 opens the tunnel, so even 201 is an error. Other codes below 500 report the bare
  // number, while 500 and above carry the proxy's own words, as in "503 Service Unavailable".
  switch (status->code) {
    case 200: break;
    case 407: co_return Fail(Error("HTTP need auth"));
    case 405: co_return Fail(Error("CONNECT method not allowed by proxy"));
    default:
      if (status->code < 500) co_return Fail(Errorf("can not connect remote err code: {}", status->code));
      co_return Fail(Error(status->reason.empty() ? fmt::format("{:03d}", status->code)
                                                  : fmt::format("{:03d} {}", status->code, status->reason)));
  }
  // The reader dies with this coroutine, so whatever it took beyond the head must leave now or the
  // tunnel would lose its first bytes.
  const std::string rest = reader.TakeAhead();
  const auto bytes = std::as_bytes(std::span(rest.data(), rest.size()));
  co_return std::vector<std::byte>(bytes.begin(), bytes.end());
}

}  // namespace

// Members are set in the order the class declares them; option_ comes last there, so the user name
// and password are copied before `option` is moved from.
Http::Http(BaseOption base, HttpOption option, std::shared_ptr<component::tls::Config> tls_config)
    : Base(std::move(base)),
      user_(option.UserName),
      pass_(option.Password),
      tls_config_(std::move(tls_config)),
      option_(std::move(option)) {}

constant::ProxyInfo Http::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

// Later writes win: defaults first, then the configured headers, then the credentials. Map keys
// compare by case, so a configured "user-agent" is sent beside "User-Agent" instead of replacing
// it. A configured "Host" changes that header but not the request line.
std::string Http::ConnectRequest(const constant::Metadata& m) const {
  const std::string target = m.RemoteAddress();
  std::map<std::string, std::string> headers{
      {"User-Agent", std::string(kHttpUserAgent)},
      {"Proxy-Connection", "Keep-Alive"},
      {"Host", target},
  };
  for (const auto& [k, v] : option_.Headers) headers[k] = v;
  // Both parts must be set; a user name alone sends no credentials. For "alice" and "pw" the value
  // is "Basic YWxpY2U6cHc=".
  if (!user_.empty() && !pass_.empty()) {
    headers["Proxy-Authorization"] =
        "Basic " + common::base64::Encode(user_ + ":" + pass_, common::base64::Encoding::Std);
  }
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) {
    req += HeaderValue(k);
    req += ": ";
    req += HeaderValue(v);
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

Task<Result<constant::ConnPtr>> Http::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  // Lives in this coroutine's frame; awaiting the next call, rather than returning its task, keeps
  // the reference to it valid.
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<constant::ConnPtr>> Http::DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                            const constant::Metadata& m) {
  co_return co_await DialUpgraded(ctx, dialer, *this, option_.Basic.DialerProxy, m);
}

Task<Result<net::ConnPtr>> Http::StreamConnContext(const context::Context& ctx, net::ConnPtr stream,
                                                   const constant::Metadata& m) {
  if (tls_config_) {
    auto t = co_await TLSClientHandshake(ctx, std::move(stream), *tls_config_, addr_);
    if (!t) co_return Fail(t.error());
    stream = std::move(*t);
  }
  const std::string target = m.RemoteAddress();
  // Checked before the first byte of the request goes out, though after the TLS handshake.
  if (!ValidTarget(target)) {
    (void)stream->Close();
    co_return Fail(Errorf("invalid CONNECT target {}", Quote(target)));
  }
  const std::string request = ConnectRequest(m);
  auto guard = co_await net::SetupContextForConn(ctx, *stream);
  auto rest = co_await Exchange(*stream, request);
  std::optional<Error> err;
  if (!rest) err = rest.error();
  // Must finish before the stream is closed or moved, because the guard was set up on that very
  // object. It gets a pointer to `err` and may change it, which is why `err` is tested afterwards
  // and not `rest`.
  co_await guard.Done(&err);
  if (err) {
    (void)stream->Close();
    co_return Fail(*err);
  }
  // Bytes the proxy sent right behind its reply head are read first.
  if (!rest->empty()) stream = std::make_unique<net::CachedConn>(std::move(stream), std::move(*rest));
  co_return stream;
}

// The TLS settings are looked at only when TLS is on. Without it the config stays null and
// StreamConnContext talks to the proxy in plain text. An empty SNI falls back to the server's own
// name.
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& o) {
  std::shared_ptr<component::tls::Config> tls_config;
  if (o.TLS) {
    auto cfg = NewClientTLSConfig(o.SNI.empty() ? o.Server : o.SNI, o.SkipCertVerify, o.Fingerprint, o.Certificate,
                                  o.PrivateKey);
    if (!cfg) return Fail(cfg.error());
    tls_config = std::move(*cfg);
  }
  return std::make_shared<Http>(BaseOptionFrom(o.Name, constant::AdapterType::Http, false, o.Server, o.Port, o.Basic),
                                o, std::move(tls_config));
}

}  // namespace zentra::adapter::outbound
