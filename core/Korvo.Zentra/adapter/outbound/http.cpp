#include "adapter/outbound/http.h"

#include <optional>
#include <string_view>
#include <vector>

#include "adapter/outbound/conn.h"
#include "common/base64/base64.h"
#include "common/http/http.h"
#include "common/net/buffered_conn.h"
#include "common/net/context_conn.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "component/ca/ca.h"
#include "component/proxydialer/proxydialer.h"
#include "component/tls/conn.h"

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

component::dialer::Options DialOptionsOf(const std::string& iface, std::int32_t rmark, constant::DNSPrefer prefer,
                                         bool tfo, bool mptcp) {
  namespace d = component::dialer;
  d::Options opts;
  if (!iface.empty()) opts.push_back(d::WithInterface(iface));
  if (rmark != 0) opts.push_back(d::WithRoutingMark(rmark));
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only: opts.push_back(d::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::IPv6Only: opts.push_back(d::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::IPv4Prefer: opts.push_back(d::WithPreferIPv4()); break;
    case constant::DNSPrefer::IPv6Prefer: opts.push_back(d::WithPreferIPv6()); break;
    case constant::DNSPrefer::DualStack: break;
  }
  if (tfo) opts.push_back(d::WithTFO(true));
  if (mptcp) opts.push_back(d::WithMPTCP(true));
  return opts;
}

Result<std::shared_ptr<component::tls::Config>> NewClientTLSConfig(const std::string& server_name, bool skip_verify,
                                                                   const std::string& fingerprint,
                                                                   const std::string& certificate,
                                                                   const std::string& private_key) {
  auto cfg = std::make_shared<component::tls::Config>();
  cfg->insecure_skip_verify = skip_verify;
  cfg->server_name = server_name;
  component::ca::Option opt;
  opt.TLSConfig = std::move(cfg);
  opt.Fingerprint = fingerprint;
  opt.Certificate = certificate;
  opt.PrivateKey = private_key;
  return component::ca::GetTLSConfig(std::move(opt));
}

Result<std::shared_ptr<constant::Dialer>> ServerDialer(constant::Dialer& dialer, const std::string& dialer_proxy) {
  auto d = component::proxydialer::Borrow(dialer);
  if (dialer_proxy.empty()) return d;
  auto pd = component::proxydialer::NewByName(dialer_proxy, std::move(d));
  if (!pd) return Fail(pd.error());
  return std::shared_ptr<constant::Dialer>(std::move(*pd));
}

Task<Result<net::ConnPtr>> DialServer(const context::Context& ctx, constant::Dialer& dialer, std::string dialer_proxy,
                                      std::string addr) {
  auto d = ServerDialer(dialer, dialer_proxy);
  if (!d) co_return Fail(d.error());
  const std::string network = "tcp";
  auto c = co_await (*d)->DialContext(ctx, network, addr);
  if (!c) co_return Fail(Errorf("{} connect error: {}", addr, c.error()));
  co_return c;
}

Task<Result<net::ConnPtr>> TLSClientHandshake(const context::Context& ctx, net::ConnPtr c,
                                              const component::tls::Config& config, std::string addr) {
  auto tc = component::tls::Client(std::move(c), config);
  auto guard = co_await net::SetupContextForConn(ctx, *tc);
  auto r = co_await tc->Handshake();
  std::optional<Error> err;
  if (!r) err = r.error();
  co_await guard.Done(&err);
  if (err) {
    (void)tc->Close();
    co_return Fail(Errorf("{} connect error: {}", addr, *err));
  }
  co_return net::ConnPtr(std::move(tc));
}

namespace {

// The head of a reply may span several reads; anything longer than this is
// refused rather than buffered without end.
constexpr std::size_t kMaxReplyHead = 64 * 1024;

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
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
  switch (status->code) {
    case 200: break;
    case 407: co_return Fail(Error("HTTP need auth"));
    case 405: co_return Fail(Error("CONNECT method not allowed by proxy"));
    default:
      if (status->code < 500) co_return Fail(Errorf("can not connect remote err code: {}", status->code));
      co_return Fail(Error(status->reason.empty() ? fmt::format("{:03d}", status->code)
                                                  : fmt::format("{:03d} {}", status->code, status->reason)));
  }
  const std::string rest = reader.TakeAhead();
  const auto bytes = std::as_bytes(std::span(rest.data(), rest.size()));
  co_return std::vector<std::byte>(bytes.begin(), bytes.end());
}

}  // namespace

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

std::string Http::ConnectRequest(const constant::Metadata& m) const {
  const std::string target = m.RemoteAddress();
  std::map<std::string, std::string> headers{
      {"User-Agent", std::string(kHttpUserAgent)},
      {"Proxy-Connection", "Keep-Alive"},
      {"Host", target},
  };
  for (const auto& [k, v] : option_.Headers) headers[k] = v;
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
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<constant::ConnPtr>> Http::DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                            const constant::Metadata& m) {
  co_return co_await DialUpgraded(ctx, dialer, *this, option_.Basic.DialerProxy, m);
}

Task<Result<constant::ConnPtr>> DialUpgraded(const context::Context& ctx, constant::Dialer& dialer, Base& adapter,
                                             std::string dialer_proxy, const constant::Metadata& m) {
  const std::string addr = adapter.Addr();
  auto c = co_await DialServer(ctx, dialer, dialer_proxy, addr);
  if (!c) co_return Fail(c.error());
  auto up = co_await adapter.StreamConnContext(ctx, std::move(*c), m);
  if (!up) co_return Fail(up.error());
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*up), adapter);
}

BaseOption BaseOptionFrom(std::string name, constant::AdapterType type, bool udp, const std::string& server, int port,
                          const BasicOption& basic) {
  auto b = BaseOption::Of(std::move(name), type, udp, common::netip::JoinHostPort(server, std::to_string(port)));
  b.TFO = basic.TFO;
  b.MPTCP = basic.MPTCP;
  b.Interface = basic.Interface;
  b.RoutingMark = basic.RoutingMark;
  b.Prefer = constant::NewDNSPrefer(basic.IPVersion);
  return b;
}

Task<Result<net::ConnPtr>> Http::StreamConnContext(const context::Context& ctx, net::ConnPtr stream,
                                                   const constant::Metadata& m) {
  if (tls_config_) {
    auto t = co_await TLSClientHandshake(ctx, std::move(stream), *tls_config_, addr_);
    if (!t) co_return Fail(t.error());
    stream = std::move(*t);
  }
  const std::string target = m.RemoteAddress();
  if (!ValidTarget(target)) {
    (void)stream->Close();
    co_return Fail(Errorf("invalid CONNECT target {}", Quote(target)));
  }
  const std::string request = ConnectRequest(m);
  auto guard = co_await net::SetupContextForConn(ctx, *stream);
  auto rest = co_await Exchange(*stream, request);
  std::optional<Error> err;
  if (!rest) err = rest.error();
  co_await guard.Done(&err);
  if (err) {
    (void)stream->Close();
    co_return Fail(*err);
  }
  // Bytes the proxy sent right behind its reply head are read first.
  if (!rest->empty()) stream = std::make_unique<net::CachedConn>(std::move(stream), std::move(*rest));
  co_return stream;
}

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
