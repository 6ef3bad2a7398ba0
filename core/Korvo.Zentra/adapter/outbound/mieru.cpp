/*
 * Validates a mieru entry, turns it into the client's profile and opens TCP and UDP connections
 * through that client. NewMieru stores the profile but starts nothing; the first dial does that in
 * EnsureClientIsRunning, which first adds the dialer the client uses for its own connections.
 * Start, stop and the running check share one mutex, so concurrent dials cannot start the client
 * twice.
 */
#include "adapter/outbound/mieru.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "common/net/packet_conn.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace mr = transport::mieru;

// Links the members to their keys in a proxy entry. The table is built on the first call and
// shared from then on; an option without a row here is not filled by the decoder.
const structure::FieldTable<MieruOption>& MieruOption::Fields() {
  using O = MieruOption;
  static const structure::FieldTable<O> t{
      structure::F<&O::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&O::Name>("Name", {{"proxy", "name"}}),
      structure::F<&O::Server>("Server", {{"proxy", "server"}}),
      structure::F<&O::Port>("Port", {{"proxy", "port,omitempty"}}),
      structure::F<&O::PortRange>("PortRange", {{"proxy", "port-range,omitempty"}}),
      structure::F<&O::Transport>("Transport", {{"proxy", "transport"}}),
      structure::F<&O::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
      structure::F<&O::UserName>("UserName", {{"proxy", "username"}}),
      structure::F<&O::Password>("Password", {{"proxy", "password"}}),
      structure::F<&O::Multiplexing>("Multiplexing", {{"proxy", "multiplexing,omitempty"}}),
      structure::F<&O::HandshakeMode>("HandshakeMode", {{"proxy", "handshake-mode,omitempty"}}),
  };
  return t;
}

namespace {

// The position of a name is the number stored in the profile, so the order matters:
// MULTIPLEXING_LOW is 2. Reordering or inserting names changes what the client is told. The same
// holds for the modes below.
constexpr std::array<const char*, 5> kMieruLevels{"MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                                                  "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
constexpr std::array<const char*, 3> kMieruModes{"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"};

// Matches the exact spelling, including case. An empty string matches no name and gives nullopt,
// which callers use to leave a setting alone.
template <std::size_t N>
std::optional<int> MieruIndex(const std::array<const char*, N>& names, const std::string& v) {
  for (std::size_t i = 0; i < N; ++i) {
    if (v == names[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Returns at least one piece, even for an empty string, and keeps empty pieces: "1,,2" gives "1",
// "" and "2".
std::vector<std::string> MieruSplit(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(',', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::string MieruTrim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text of blanks alone has no first character to keep. Past this check the search from the back
  // is sure to find one.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A decimal integer that fills the whole text.
std::optional<int> MieruInt(std::string_view s) {
  int v = 0;
  // from_chars skips no blanks and reports overflow through ec. Comparing end with the end of the
  // text rejects trailing characters, so "80x" fails although 80 was read.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::pair<int, int>> beginAndEndPortFromPortRange(const std::string& range) {
  int begin = 0, end = 0;
  // As a scan would: an integer, a hyphen, an integer.
  char tail = 0;
  // Both numbers have to be read: "1000-2000" gives the pair 1000 and 2000, while "1000" alone
  // yields one and fails.
  if (std::sscanf(range.c_str(), "%d-%d%c", &begin, &end, &tail) < 2) {
    return Fail(Errorf("invalid port range format: {}", Error("expected integer")));
  }
  // Equal ends pass, so 5-5 is a range of one port.
  if (begin > end) return Fail(Errorf("begin port is greater than end port: {}", range));
  return std::pair{begin, end};
}

// Reports the first rule broken, in this order. Either port key is enough, and the transport has
// to be exactly "TCP". Empty multiplexing and handshake values are allowed and mean that the
// profile keeps its own defaults.
Result<void> validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Fail(Error("name is empty"));
  if (o.Server.empty()) return Fail(Error("server is empty"));
  if (o.Port.empty() && o.PortRange.empty()) return Fail(Error("port must be set"));
  if (o.Transport != "TCP") return Fail(Error("transport must be TCP"));
  if (o.UserName.empty()) return Fail(Error("username is empty"));
  if (o.Password.empty()) return Fail(Error("password is empty"));
  if (!o.Multiplexing.empty() && !MieruIndex(kMieruLevels, o.Multiplexing)) {
    return Fail(Errorf("invalid multiplexing level: {}", o.Multiplexing));
  }
  if (!o.HandshakeMode.empty() && !MieruIndex(kMieruModes, o.HandshakeMode)) {
    return Fail(Errorf("invalid handshake mode: {}", o.HandshakeMode));
  }
  return {};
}

Result<mr::Profile> buildMieruClientConfig(const MieruOption& o) {
  if (auto v = validateMieruOption(o); !v) return Fail(Errorf("failed to validate mieru option: {}", v.error()));
  mr::Profile p;
  p.name = o.Name;
  p.user = o.UserName;
  p.password = o.Password;
  // A server that parses as an IP address goes into one field, anything else is taken as a domain
  // name; only one of the two is set.
  if (common::netip::ParseAddr(o.Server)) {
    p.server.ip_address = o.Server;
  } else {
    p.server.domain_name = o.Server;
  }
  if (!o.Port.empty()) {
    // Each piece becomes one binding: "443, 8000-8010" gives port 443 and the range "8000-8010".
    // One bad piece refuses the whole entry. A range is parsed only as a check and is stored as
    // text.
    for (const auto& raw : MieruSplit(o.Port)) {
      const auto e = MieruTrim(raw);
      mr::PortBinding b;
      if (e.find('-') != std::string::npos) {
        if (auto r = beginAndEndPortFromPortRange(e); !r) return Fail(r.error());
        b.port_range = e;
      } else {
        auto v = MieruInt(e);
        if (!v) return Fail(Errorf("invalid port value: {}", e));
        b.port = *v;
      }
      p.server.bindings.push_back(std::move(b));
    }
  }
  if (!o.PortRange.empty()) {
    // These bindings are added after those from Port, so an entry with both keys has both sets. A
    // piece that is no range is passed over here.
    for (const auto& raw : MieruSplit(o.PortRange)) {
      const auto e = MieruTrim(raw);
      if (!beginAndEndPortFromPortRange(e)) continue;
      mr::PortBinding b;
      b.port_range = e;
      p.server.bindings.push_back(std::move(b));
    }
  }
  if (auto i = MieruIndex(kMieruLevels, o.Multiplexing)) p.multiplexing = *i;
  if (auto i = MieruIndex(kMieruModes, o.HandshakeMode)) p.handshake = *i;
  return p;
}

// Picks the one port that stands for the server in the adapter's address: "8000-8010,443" gives
// 8000. The client itself uses the bindings, not this value.
Result<int> getFirstPort(const std::string& port) {
  if (port.empty()) return Fail(Error("port string is empty"));
  // front() is valid because MieruSplit returns at least one piece.
  const std::string first = MieruSplit(port).front();
  if (first.find('-') != std::string::npos) {
    auto r = beginAndEndPortFromPortRange(first);
    if (!r) return Fail(r.error());
    return r->first;
  }
  auto v = MieruInt(first);
  if (!v) return Fail(Errorf("invalid port format: {}", first));
  return *v;
}

Mieru::Mieru(BaseOption base, MieruOption option, std::unique_ptr<mr::Client> client)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)) {}

constant::ProxyInfo Mieru::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

// Called at the start of each dial and returns at once when the client is running. Otherwise it
// builds the dialer, puts it into the stored profile and starts the client. After Close, the next
// dial goes through these steps again.
Result<void> Mieru::EnsureClientIsRunning() {
  // Held from the check to the start, so a second caller waits and then finds the client running.
  std::lock_guard lock(mu_);
  if (client_->IsRunning()) return {};
  auto base = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  std::shared_ptr<constant::Dialer> dialer = base;
  if (!option_.Basic.DialerProxy.empty()) {
    auto d = ServerDialer(*base, option_.Basic.DialerProxy);
    if (!d) return Fail(d.error());
    // The proxy dialer borrows the base one: keep both.
    auto keep = std::make_shared<std::pair<std::shared_ptr<constant::Dialer>, std::shared_ptr<constant::Dialer>>>(
        *d, base);
    // Points at the proxy dialer but shares ownership of the pair, so each copy of this pointer
    // keeps both dialers alive.
    dialer = std::shared_ptr<constant::Dialer>(keep, keep->first.get());
  }
  auto p = client_->Load();
  if (!p) return Fail(p.error());
  // The dialer is captured by value because it is used long after this function returns. The
  // coroutine reads it from the closure, so the stored function has to outlive any dial in
  // progress.
  p->dialer = [dialer](const context::Context& ctx, std::string addr) -> Task<Result<net::ConnPtr>> {
    const std::string network = "tcp";
    co_return co_await dialer->DialContext(ctx, network, addr);
  };
  // The dialer has to be in the stored profile before Start, since NewMieru saved the profile
  // without one.
  if (auto r = client_->Store(std::move(*p)); !r) return Fail(r.error());
  if (auto r = client_->Start(); !r) return Fail(Errorf("failed to start mieru client: {}", r.error()));
  return {};
}

// Stopping a client that was never started, or was stopped before, succeeds without doing
// anything.
Result<void> Mieru::Close() {
  std::lock_guard lock(mu_);
  if (client_->IsRunning()) return client_->Stop();
  return {};
}

Task<Result<constant::ConnPtr>> Mieru::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  if (auto r = EnsureClientIsRunning(); !r) co_return Fail(r.error());
  // Stays empty when there is a host name, so the name is passed on and not looked up here.
  std::vector<std::uint8_t> ip;
  // An IPv4 address as 4 bytes, any other as 16.
  if (m.Host.empty() && m.DstIP.IsValid()) ip.assign(m.DstIP.data(), m.DstIP.data() + m.DstIP.size());
  auto c = co_await client_->DialStream(ctx, m.Host, ip, m.DstPort);
  if (!c) {
    // Only for the error text, and here a valid address comes before the host name.
    const std::string host = m.DstIP.IsValid() ? m.DstIP.Unmap().String() : m.Host;
    co_return Fail(Errorf("dial to {} failed: {}", net::Addr{"tcp", host, m.DstPort}.String(), c.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(const context::Context& ctx,
                                                                 const constant::Metadata& m) {
  constant::Metadata meta = m;
  // A lookup is made only when the metadata has no address yet, on a copy because m is const. It
  // comes before the start, so a name that fails to resolve does not start the client.
  if (!meta.DstIP.IsValid()) {
    if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  }
  if (auto r = EnsureClientIsRunning(); !r) co_return Fail(r.error());
  const net::Addr to{"udp", meta.DstIP.Unmap().String(), meta.DstPort};
  auto c = co_await client_->DialUDP(ctx, to);
  if (!c) co_return Fail(Errorf("dial to {} failed: {}", to.String(), c.error()));
  auto ex = co_await asio::this_coro::executor;
  // The associate layer carries packets for the target over the dialed connection, and the outer
  // wrapper guards it for use from several threads.
  co_return NewPacketConn(ex, net::NewThreadSafePacketConn(mr::NewUDPAssociate(std::move(*c), to)), *this);
}

// Each failure is wrapped with the step it came from. The client is created and given its profile
// here but not started, so construction opens no connection.
Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& o) {
  auto config = buildMieruClientConfig(o);
  if (!config) return Fail(Errorf("failed to build mieru client config: {}", config.error()));
  auto client = std::make_unique<mr::Client>();
  if (auto r = client->Store(std::move(*config)); !r) return Fail(Errorf("failed to store mieru client config: {}", r.error()));
  // The address shown for the adapter comes from Port when both keys are set, and from PortRange
  // only when Port is empty.
  const std::string& ports = !o.Port.empty() ? o.Port : o.PortRange;
  auto first = getFirstPort(ports);
  if (!first) return Fail(Errorf("failed to get first port from port string \"{}\": {}", ports, first.error()));
  BaseOption base = BaseOption::Of(o.Name, constant::AdapterType::Mieru, o.UDP,
                                   JoinServerAddr(o.Server, static_cast<std::uint16_t>(*first)));
  base.Interface = o.Basic.Interface;
  base.RoutingMark = o.Basic.RoutingMark;
  // Builds a second set of base options just to take over its translated DNS preference; the other
  // fields are set directly above.
  base.Prefer = BaseOptionFrom(o.Name, constant::AdapterType::Mieru, o.UDP, o.Server, *first, o.Basic).Prefer;
  return std::make_shared<Mieru>(std::move(base), o, std::move(client));
}

}  // namespace zentra::adapter::outbound
