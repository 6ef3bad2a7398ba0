// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dns/client.h"

#include "common/net/ctxguard/context_conn.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "log/log.h"
#include "tunnel/dns_dialer.h"

namespace zentra::dns {
namespace {

using common::net::Conn;
using common::net::ConnPtr;

// The receive buffer for UDP when the query has no EDNS0 record, or one with a size below
// kMinMsgSize.
constexpr std::size_t kUDPReceiveSize = 4096;

// Fills the whole of `into`, since one read on a stream may return only part of it. An empty span
// succeeds without reading; an error drops what was read so far.
Task<Result<void>> ReadFull(Conn& c, std::span<std::byte> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = co_await c.Read(into.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

// One query and its answer on `c`, both within 5 s of the start. Over a
// stream the messages carry their two-byte length; over UDP an answer with
// another id is skipped.
Task<Result<Msg>> ExchangeOn(Conn& c, const Msg& q, bool stream) {
  (void)c.SetDeadline(common::net::Clock::now() + kDnsRequestTimeout);
  auto wire = msg::Pack(q);
  if (!wire) co_return Fail(wire.error());
  if (stream) {
    // The length prefix has 16 bits, so a longer message would be sent with a wrong length.
    if (wire->size() > 0xffff) co_return Fail(Error("dns: message too large"));
    const auto n = static_cast<std::uint16_t>(wire->size());
    // High byte first: 300 bytes give 1 and 44. Prefix and message go out in a single write.
    wire->insert(wire->begin(), {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  auto sent = co_await c.Write(std::as_bytes(std::span(*wire)));
  if (!sent) co_return Fail(sent.error());

  if (stream) {
    std::array<std::byte, 2> len{};
    if (auto ok = co_await ReadFull(c, len); !ok) co_return Fail(ok.error());
    const std::size_t n = std::to_integer<std::size_t>(len[0]) << 8 | std::to_integer<std::size_t>(len[1]);
    std::vector<std::byte> body(n);
    if (auto ok = co_await ReadFull(c, body); !ok) co_return Fail(ok.error());
    auto m = msg::Unpack(std::span<const std::byte>(body));
    if (!m) co_return Fail(m.error());
    // A stream with another id fails at once, unlike UDP, where a stray datagram may come before
    // the real answer.
    if (m->Hdr.Id != q.Hdr.Id) co_return Fail(msg::ErrId);
    co_return m;
  }

  std::size_t size = kUDPReceiveSize;
  // The size the query advertised replaces the default even when it is smaller, as it is the limit
  // the server was told.
  if (const auto* opt = q.IsEdns0(); opt != nullptr && msg::UDPSize(*opt) >= msg::kMinMsgSize)
    size = msg::UDPSize(*opt);
  std::vector<std::byte> buf(size);
  // Each datagram is unpacked alone from the start of the buffer. The deadline set at the start
  // also covers the skipped ones, as it is not renewed here.
  while (true) {
    auto n = co_await c.Read(buf);
    if (!n) co_return Fail(n.error());
    auto m = msg::Unpack(std::span<const std::byte>(buf.data(), *n));
    if (!m) co_return Fail(m.error());
    if (m->Hdr.Id == q.Hdr.Id) co_return m;
  }
}

// A client for one server over UDP, TCP or TLS. It keeps no connection: each exchange dials, asks
// once and closes, so its members are not changed by a query.
class PlainClient final : public Client {
 public:
  PlainClient(std::string host, std::string port, tunnel::DNSDialer dialer, std::string schema, bool skip)
      : host_(std::move(host)),
        port_(std::move(port)),
        dialer_(std::move(dialer)),
        schema_(std::move(schema)),
        skip_cert_verify_(skip) {}

  std::string Address() const override { return schema_ + "://" + common::netip::JoinHostPort(host_, port_); }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) override {
    const std::string address = common::netip::JoinHostPort(host_, port_);
    // TLS is dialled as TCP too; DialAndExchange adds the TLS layer by looking at schema_.
    std::string network = schema_ == "udp" ? "udp" : "tcp";
    auto answer = co_await DialAndExchange(ctx, network, address, query);
    // Only a truncated UDP answer leads to a second try. A UDP error is returned as it is, and a
    // truncated answer over TCP or TLS is passed on.
    if (!answer || network != "udp" || !answer->Hdr.Truncated) co_return answer;
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host_, port_,
                 query.Question.empty() ? std::string() : query.Question.front().String());
    network = "tcp";
    // Tells a failed dial from a failure after connecting, since both come back as an error. Only
    // the first keeps the truncated answer; the second returns its own error alone.
    bool dial_failed = false;
    auto retried = co_await DialAndExchange(ctx, network, address, query, &dial_failed);
    // A retry that cannot be dialled gives its error with the truncated
    // answer beside it.
    if (!retried && dial_failed) {
      co_return Fail(Error::WrapAll(retried.error().Text(),
                                    {retried.error(), Error::WithDetail("truncated answer", TruncatedAnswer{*answer})}));
    }
    co_return retried;
  }

 private:
  // Makes one connection for one query. `dial_failed`, when given, is set to true only if no
  // connection was made and is otherwise left alone, so the caller must start it at false.
  Task<Result<Msg>> DialAndExchange(const context::Context& ctx, const std::string& network,
                                    const std::string& address, const Msg& query, bool* dial_failed = nullptr) {
    auto dialed = co_await dialer_.DialContext(ctx, network, address);
    if (!dialed) {
      if (dial_failed != nullptr) *dial_failed = true;
      co_return Fail(dialed.error());
    }
    ConnPtr conn = std::move(*dialed);
    // The context closes the connection when it ends first, which ends the
    // exchange at once; its error then stands for the outcome.
    auto guard = co_await common::net::SetupContextForConn(ctx, *conn);
    // From here on failures are stored in `answer` instead of returned, so that every path reaches
    // guard.Done and Close below. The placeholder is always replaced, by a TLS error or by the
    // exchange.
    Result<Msg> answer = Fail(Error("no answer"));
    bool ready = true;
    if (schema_ == "tls") {
      // The TLS layer takes the connection over; the guarded socket lives on
      // inside it until the end of this call.
      auto config = TLSConfig();
      if (!config) {
        answer = Fail(config.error());
        ready = false;
      } else {
        auto tc = component::tls::Client(std::move(conn), **config);
        auto hs = co_await tc->Handshake();
        // Taken over before the handshake result is checked, because `conn` was moved from above
        // and the final Close needs a connection in either case.
        conn = std::move(tc);
        if (!hs) {
          answer = Fail(hs.error());
          ready = false;
        }
      }
    }
    // Everything but UDP, TLS included, uses the length-prefixed form.
    if (ready) answer = co_await ExchangeOn(*conn, query, network != "udp");
    std::optional<Error> err;
    if (!answer) err = answer.error();
    // Done gets the address of `err` and may change it, so the result below is decided by `err`
    // and not by `answer`. It must finish while the guarded socket is still alive.
    co_await guard.Done(&err);
    (void)conn->Close();
    if (err) co_return Fail(*err);
    co_return answer;
  }

  Result<std::shared_ptr<component::tls::Config>> TLSConfig() const {
    auto base = std::make_shared<component::tls::Config>();
    // The host is used without its port. The config is built anew for each TLS connection.
    base->server_name = host_;
    base->insecure_skip_verify = skip_cert_verify_;
    component::ca::Option opt;
    opt.TLSConfig = base;
    return component::ca::GetTLSConfig(opt);
  }

  std::string host_, port_;
  tunnel::DNSDialer dialer_;
  std::string schema_;
  bool skip_cert_verify_;
};

}  // namespace

ClientPtr NewClient(const std::string& addr, component::resolver::ResolverPtr r, const std::string& net,
                    const Params& params, constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name) {
  std::string host, port;
  if (auto hp = common::netip::SplitHostPort(addr)) std::tie(host, port) = *hp;
  std::string schema = "udp";
  // "tcp-tls" gives TLS and "tcp" plain TCP; anything not starting with "tcp", an empty string
  // included, gives UDP.
  if (net.starts_with("tcp")) schema = net.ends_with("tls") ? "tls" : "tcp";
  auto skip = params.find("skip-cert-verify");
  // Only the exact text "true" turns verification off; a missing key or another spelling leaves it
  // on.
  const bool skip_verify = skip != params.end() && skip->second == "true";
  return std::make_shared<PlainClient>(std::move(host), std::move(port),
                                       tunnel::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name),
                                       std::move(schema), skip_verify);
}

}  // namespace zentra::dns
