/*
 * Encodes and decodes SOCKS5 addresses, runs both ends of the handshake and frames UDP datagrams.
 * An address travels as one run of bytes (type, host, port); AddrLen decides whether bytes in
 * memory hold a whole one, while ReadAddr works out the same lengths from a stream. The server
 * handshake takes the greeting and request from a read-ahead buffer when the connection has one
 * and otherwise falls back to ReadFull, so a failed attempt on the buffer must leave its bytes in
 * place for the fallback.
 */
#include "transport/socks5/socks5.h"

#include <charconv>
#include <cstring>

#include "common/net/buffered_conn.h"
#include "common/netip/addr.h"

namespace zentra::transport::socks5 {
namespace netip = common::netip;
namespace {

std::span<const std::byte> AsBytes(std::span<const std::uint8_t> b) { return std::as_bytes(b); }

// Drops the byte count of Write, so callers see plain success or the error.
Task<Result<void>> WriteAll(common::net::Conn& c, std::span<const std::uint8_t> b) {
  auto w = co_await c.Write(AsBytes(b));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// The view points into the string and holds until the string is resized or destroyed.
std::span<std::uint8_t> Writable(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }

// The caller must have checked that `a` reaches past index at + 1.
std::uint16_t PortOf(std::span<const std::uint8_t> a, std::size_t at) {
  return static_cast<std::uint16_t>((a[at] << 8) | a[at + 1]);
}

// High byte first: 443 is stored as 1, 187.
void PutPort(Addr& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

Addr FromIP(const netip::Addr& ip, std::uint16_t port) {
  Addr out;
  out.reserve(1 + 16 + 2);
  const auto u = ip.Unmap();
  if (u.Is4()) {
    out.push_back(kAtypIPv4);
    const auto b = u.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kAtypIPv6);
    const auto b = u.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  PutPort(out, port);
  return out;
}

}  // namespace

Error SocksError(std::uint8_t code) { return Errorf("SOCKS error: {}", code); }

namespace {
// The length of the well-formed address at the start of `b`, or 0.
std::size_t AddrLen(std::span<const std::uint8_t> b) {
  if (b.empty()) return 0;
  std::size_t len = 0;
  switch (b[0]) {
    case kAtypIPv4: len = 1 + 4 + 2; break;
    case kAtypIPv6: len = 1 + 16 + 2; break;
    case kAtypDomainName:
      // The length byte must be there before it is read.
      if (b.size() < 2) return 0;
      // Type, length byte, name and port: "example.com" takes 1 + 1 + 11 + 2 = 15 bytes.
      len = 1 + 1 + b[1] + 2;
      break;
    default: return 0;
  }
  // Bytes beyond the address are fine: they are the payload or whatever follows. Too few count as
  // no address.
  return b.size() < len ? 0 : len;
}
}  // namespace

std::optional<Addr> SplitAddr(std::span<const std::uint8_t> b) {
  const std::size_t len = AddrLen(b);
  if (len == 0) return std::nullopt;
  return Addr(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len));
}

std::string AddrString(std::span<const std::uint8_t> a) {
  // The copy serves as a check: once it succeeds, each fixed index into `a` below is in range.
  auto whole = SplitAddr(a);
  if (!whole) return ":";
  std::string host;
  std::uint16_t port = 0;
  switch (a[0]) {
    case kAtypIPv4:
      host = netip::Addr::From4({a[1], a[2], a[3], a[4]}).String();
      // The port follows one type byte and the host: offset 5 for IPv4, 17 for IPv6, 2 plus the
      // name's length for a domain.
      port = PortOf(a, 5);
      break;
    case kAtypIPv6: {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), a.data() + 1, 16);
      // A mapped IPv4 address prints in its dotted form.
      host = netip::Addr::From16(b).Unmap().String();
      port = PortOf(a, 17);
      break;
    }
    // Only a domain name gets here, as SplitAddr turned down unknown types.
    default:
      host.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]);
      port = PortOf(a, 2 + a[1]);
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::optional<common::net::Addr> UDPAddr(std::span<const std::uint8_t> a) {
  auto whole = SplitAddr(a);
  if (!whole || a[0] == kAtypDomainName) return std::nullopt;
  if (a[0] == kAtypIPv4) return common::net::Addr{"udp", netip::Addr::From4({a[1], a[2], a[3], a[4]}).String(), PortOf(a, 5)};
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), a.data() + 1, 16);
  // No Unmap here, unlike in AddrString: a mapped address stays an IPv6 one.
  return common::net::Addr{"udp", netip::Addr::From16(b).String(), PortOf(a, 17)};
}

Addr AddrFromStdAddrPort(const netip::AddrPort& ap) {
  Addr out;
  const auto& ip = ap.Addr();
  if (ip.Is4()) {
    out.push_back(kAtypIPv4);
    const auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kAtypIPv6);
    std::array<std::uint8_t, 16> b{};
    // An unset address leaves the 16 bytes at zero, so it still encodes to a well-formed type 4
    // address.
    if (ip.IsValid()) b = ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
  PutPort(out, ap.Port());
  return out;
}

std::optional<Addr> ParseAddr(std::string_view hostport) {
  auto split = netip::SplitHostPort(hostport);
  if (!split) return std::nullopt;
  const auto& [host, port_text] = *split;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so "80x" is caught by comparing
  // `p` with the end. "70000" fits an unsigned and is caught by the range test.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return std::nullopt;
  }
  // A host with a zone is not an IP address here: it travels as a name.
  if (auto ip = netip::ParseAddr(host); ip && ip->Zone().empty()) return FromIP(*ip, static_cast<std::uint16_t>(port));
  // The length has to fit the single length byte.
  if (host.size() > 255) return std::nullopt;
  Addr out{kAtypDomainName, static_cast<std::uint8_t>(host.size())};
  out.insert(out.end(), host.begin(), host.end());
  PutPort(out, static_cast<std::uint16_t>(port));
  return out;
}

std::optional<Addr> ParseAddrToSocksAddr(const common::net::Addr& a) {
  if (a.Empty()) return std::nullopt;
  // An IP host is encoded straight from its parsed value and so skips the zone test of ParseAddr;
  // a name goes through the text form and the checks there.
  if (auto ip = netip::ParseAddr(a.host)) return FromIP(*ip, a.port);
  return ParseAddr(a.String());
}

// A read may bring fewer bytes than asked for, so it repeats on the remaining part until `into` is
// full or a read fails. An empty `into` succeeds without reading, which the handshake uses for a
// greeting with zero methods.
Task<Result<void>> ReadFull(common::net::Conn& c, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto view = std::as_writable_bytes(into.subspan(got));
    auto n = co_await c.Read(view);
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

// Reads in steps because the type byte, and for a name the length byte, tell how much follows.
// Asking for more could swallow bytes that come after the address. The buffer of 259 bytes holds
// the longest form, a 255-byte name.
Task<Result<Addr>> ReadAddr(common::net::Conn& c) {
  std::array<std::uint8_t, kMaxAddrLen> b{};
  auto head = std::span(b).first(2);
  if (auto r = co_await ReadFull(c, head.first(1)); !r) co_return Fail(r.error());
  std::size_t rest = 0;
  std::size_t at = 1;
  switch (b[0]) {
    case kAtypIPv4: rest = 4 + 2; break;
    case kAtypIPv6: rest = 16 + 2; break;
    case kAtypDomainName: {
      if (auto r = co_await ReadFull(c, std::span(b).subspan(1, 1)); !r) co_return Fail(r.error());
      rest = b[1] + 2;
      // The length byte is already at index 1, so the name and port go behind it. For "h.x", rest
      // is 3 + 2 = 5 and the result has 7 bytes.
      at = 2;
      break;
    }
    // Without a known type there is no telling where the address ends, so reading cannot go on.
    default: co_return Fail(SocksError(kErrAddressNotSupported));
  }
  if (auto r = co_await ReadFull(c, std::span(b).subspan(at, rest)); !r) co_return Fail(r.error());
  co_return Addr(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at + rest));
}

namespace {

// The client's greeting and request mostly arrive whole, each in one
// segment: what the read-ahead buffer holds, or the socket below has
// received, is taken without awaiting a read (and the frames of one). False
// when `into` is not all there.
bool TakeHeld(common::net::BufferedConn* held, std::span<std::uint8_t> into) {
  if (held == nullptr) return false;
  if (held->Buffered() < into.size()) (void)held->FillNow();
  // All or nothing: after false the caller reads the whole of `into` again through ReadFull, so a
  // partial take would lose bytes.
  return held->TakeHeld(std::as_writable_bytes(into));
}

// The address at the front of the read-ahead buffer, taken, when it is there
// whole and of a known type.
std::optional<Addr> TakeHeldAddr(common::net::BufferedConn* held) {
  if (held == nullptr) return std::nullopt;
  // Asks for the held bytes afresh on each call, since FillNow may have changed what the buffer
  // holds in between.
  auto split = [&] {
    const auto bytes = held->Held();
    return SplitAddr({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  auto addr = split();
  if (!addr && held->FillNow() > 0) addr = split();
  // Writes the same bytes over `addr` once more; the point is to remove exactly this address from
  // the buffer and leave what follows it.
  if (addr) (void)held->TakeHeld(std::as_writable_bytes(std::span(*addr)));
  return addr;
}

}  // namespace

Task<Result<ServerRequest>> ServerHandshake(common::net::Conn& c, const component::auth::AuthenticatorPtr& auth,
                                            std::function<void(const ServerRequest&)> before_reply) {
  // Null when the connection has no such buffer; both helpers then take nothing and each step
  // reads through `c`.
  auto* held = common::net::CapabilityCast<common::net::BufferedConn>(&c);
  std::array<std::uint8_t, 257> buf{};
  // Greeting: version (not checked), method count, methods.
  if (!TakeHeld(held, std::span(buf).first(2))) {
    if (auto r = co_await ReadFull(c, std::span(buf).first(2)); !r) co_return Fail(r.error());
  }
  // Kept apart because the method list is read over the start of `buf`.
  const std::size_t nmethods = buf[1];
  if (!TakeHeld(held, std::span(buf).first(nmethods))) {
    if (auto r = co_await ReadFull(c, std::span(buf).first(nmethods)); !r) co_return Fail(r.error());
  }
  auto authenticator = auth;
  // buf[0] is now the first method offered, so a greeting of 5, 1, 2 gets here with username and
  // password as its sole offer.
  if (!authenticator && nmethods == 1 && buf[0] == 2) authenticator = component::auth::AlwaysValid();

  ServerRequest out;
  if (authenticator) {
    const std::uint8_t choose[] = {5, 2};
    if (auto r = co_await WriteAll(c, choose); !r) co_return Fail(r.error());
    // RFC 1929: version, user, password.
    const std::uint8_t deny[] = {1, 1};
    // Version of the login message and length of the user name. From here to the end of the login,
    // bytes come through ReadFull alone.
    if (auto r = co_await ReadFull(c, std::span(buf).first(2)); !r) co_return Fail(r.error());
    // An empty user name, and likewise an empty password below, is denied before the authenticator
    // is asked.
    if (buf[1] == 0) {
      co_await WriteAll(c, deny);
      co_return Fail(ErrAuth);
    }
    std::string user(buf[1], '\0');
    if (auto r = co_await ReadFull(c, Writable(user)); !r) co_return Fail(r.error());
    if (auto r = co_await ReadFull(c, std::span(buf).first(1)); !r) co_return Fail(r.error());
    if (buf[0] == 0) {
      // The result of the write is ignored, as the handshake fails with ErrAuth either way.
      co_await WriteAll(c, deny);
      co_return Fail(ErrAuth);
    }
    std::string pass(buf[0], '\0');
    if (auto r = co_await ReadFull(c, Writable(pass)); !r) co_return Fail(r.error());
    if (!authenticator->Verify(user, pass)) {
      co_await WriteAll(c, deny);
      co_return Fail(ErrAuth);
    }
    const std::uint8_t ok[] = {1, 0};
    if (auto r = co_await WriteAll(c, ok); !r) co_return Fail(r.error());
    // Set after Verify has passed; without a login step the user stays empty.
    out.user = std::move(user);
  } else {
    const std::uint8_t none[] = {5, 0};
    if (auto w = co_await c.Write(AsBytes(none)); !w) co_return Fail(w.error());
  }

  // Request: version, command, reserved, address.
  if (!TakeHeld(held, std::span(buf).first(3))) {
    if (auto r = co_await ReadFull(c, std::span(buf).first(3)); !r) co_return Fail(r.error());
  }
  const std::uint8_t cmd = buf[1];
  // Nothing is taken when the address is incomplete or of an unknown type, so ReadAddr starts at
  // the type byte and reports the error for the latter.
  auto target = TakeHeldAddr(held);
  if (!target) {
    auto read = co_await ReadAddr(c);
    if (!read) co_return Fail(read.error());
    target = std::move(*read);
  }
  // Tested after the address has been read, so a bad address type is reported ahead of an
  // unsupported command.
  if (cmd != static_cast<std::uint8_t>(Command::Connect) && cmd != static_cast<std::uint8_t>(Command::UDPAssociate)) {
    co_return Fail(SocksError(kErrCommandNotSupported));
  }
  // The reply names where the client reached us; without that address
  // there is nothing true to tell it.
  auto bound = ParseAddrToSocksAddr(c.LocalAddr());
  if (!bound) co_return Fail(SocksError(kErrAddressNotSupported));
  Addr reply;
  reply.reserve(3 + bound->size());
  reply.insert(reply.end(), {5, 0, 0});
  reply.insert(reply.end(), bound->begin(), bound->end());
  out.target = std::move(*target);
  // The test above let just 1 and 3 through, so the cast gives a named command.
  out.command = static_cast<Command>(cmd);
  if (before_reply) before_reply(out);
  if (auto w = co_await c.Write(AsBytes(reply)); !w) co_return Fail(w.error());
  co_return out;
}

Task<Result<Addr>> ClientHandshake(common::net::Conn& c, const Addr& target, Command command,
                                   const std::optional<User>& user) {
  std::array<std::uint8_t, 2> two{};
  const std::uint8_t greeting_plain[] = {5, 1, 0};
  // With credentials the client offers username/password as its only method.
  const std::uint8_t greeting_auth[] = {5, 1, 2};
  // Both arrays are locals of the coroutine, so the span stays valid across the write below.
  std::span<const std::uint8_t> greeting = user ? std::span<const std::uint8_t>(greeting_auth)
                                                : std::span<const std::uint8_t>(greeting_plain);
  if (auto r = co_await WriteAll(c, greeting); !r) co_return Fail(r.error());
  if (auto r = co_await ReadFull(c, two); !r) co_return Fail(r.error());
  if (two[0] != 5) co_return Fail(Error("SOCKS version error"));
  if (two[1] == 2) {
    // Each length has to fit one byte. Checked once the proxy has picked this method, so long
    // credentials do no harm with a proxy that asks for none.
    if (!user || user->username.size() > 255 || user->password.size() > 255) co_return Fail(ErrAuth);
    Addr sub{1, static_cast<std::uint8_t>(user->username.size())};
    sub.insert(sub.end(), user->username.begin(), user->username.end());
    sub.push_back(static_cast<std::uint8_t>(user->password.size()));
    sub.insert(sub.end(), user->password.begin(), user->password.end());
    if (auto r = co_await WriteAll(c, sub); !r) co_return Fail(r.error());
    if (auto r = co_await ReadFull(c, two); !r) co_return Fail(r.error());
    // The second byte is the login status; zero means accepted.
    if (two[1] != 0) co_return Fail(ErrRejected);
  } else if (two[1] != 0) {
    co_return Fail(Error("SOCKS need auth"));
  }
  Addr req{5, static_cast<std::uint8_t>(command), 0};
  // `target` is already in wire form, type byte first, so it follows the reserved byte unchanged.
  req.insert(req.end(), target.begin(), target.end());
  if (auto r = co_await WriteAll(c, req); !r) co_return Fail(r.error());
  // Stops short of the address, whose length depends on its type; ReadAddr takes it from the type
  // byte on.
  std::array<std::uint8_t, 3> head{};
  if (auto r = co_await ReadFull(c, head); !r) co_return Fail(r.error());
  if (head[0] != 5) co_return Fail(Error("SOCKS version error"));
  // Returns with the rest of the reply unread, so the connection cannot carry on from here.
  if (head[1] != 0) co_return Fail(SocksError(head[1]));
  // The bound address must be read even by a caller with no use for it, or its bytes would show up
  // as the first data of the tunnel.
  co_return co_await ReadAddr(c);
}

// Both spans point into `packet` and are valid as long as its bytes are. With an IPv4 address,
// which takes 7 bytes, the payload starts at 3 + 7 = 10; it may be empty.
Result<std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>> DecodeUDPPacketInPlace(
    std::span<const std::uint8_t> packet) {
  // Two reserved bytes, the fragment number and the first two bytes of an address; whether the
  // address is whole is left to AddrLen.
  if (packet.size() < 5) return Fail(ErrInsufficientLength);
  if (packet[0] != 0 || packet[1] != 0) return Fail(ErrReservedNonZero);
  if (packet[2] != 0) return Fail(ErrFragmented);
  const std::size_t len = AddrLen(packet.subspan(3));
  if (len == 0) return Fail(ErrUDPHeader);
  return std::pair{packet.subspan(3, len), packet.subspan(3 + len)};
}

// Copies the address, so it outlives `packet`; the payload does not.
Result<std::pair<Addr, std::span<const std::uint8_t>>> DecodeUDPPacket(std::span<const std::uint8_t> packet) {
  auto d = DecodeUDPPacketInPlace(packet);
  if (!d) return Fail(d.error());
  return std::pair{Addr(d->first.begin(), d->first.end()), d->second};
}

Result<std::vector<std::uint8_t>> EncodeUDPPacket(std::span<const std::uint8_t> addr,
                                                  std::span<const std::uint8_t> payload) {
  // Emptiness is the one thing tested; a well-formed address is up to the caller, as its bytes are
  // copied unchanged.
  if (addr.empty()) return Fail(ErrAddressInvalid);
  std::vector<std::uint8_t> out{0, 0, 0};
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace zentra::transport::socks5
