/*
 * Speaks both ends of the SOCKS4 and SOCKS4a handshake over a connection. The server end reads
 * eight fixed bytes, the user id and, for an address of the form 0.0.0.x with x not zero, a host
 * name; it then checks the user id and answers. The client end builds its request in one buffer,
 * sends it with a single write and judges the reply by its second byte.
 */
#include "transport/socks4/socks4.h"

#include <array>

#include "common/netip/addr.h"
#include "transport/socks5/socks5.h"

namespace zentra::transport::socks4 {
namespace {

// Bounds the zero-terminated fields so a peer cannot make us read forever.
constexpr std::size_t kMaxField = 1024;

// Reads byte by byte so that nothing past the terminator leaves the connection: what follows is
// the next field or the client's own data. The zero is consumed but not returned. It is tested
// before the size, so 1024 bytes plus the zero still pass and a 1025th non-zero byte fails.
Task<Result<std::string>> ReadUntilNull(common::net::Conn& c) {
  std::string out;
  std::array<std::uint8_t, 1> b{};
  for (;;) {
    if (auto r = co_await socks5::ReadFull(c, b); !r) co_return Fail(r.error());
    if (b[0] == 0) co_return out;
    if (out.size() >= kMaxField) co_return Fail(ErrFieldTooLong);
    out.push_back(static_cast<char>(b[0]));
  }
}

}  // namespace

Task<Result<ServerRequest>> ServerHandshake(common::net::Conn& c, const component::auth::AuthenticatorPtr& auth) {
  std::array<std::uint8_t, 8> head{};
  if (auto r = co_await socks5::ReadFull(c, head); !r) co_return Fail(r.error());
  if (head[0] != 4) co_return Fail(ErrVersionMismatched);
  if (head[1] != static_cast<std::uint8_t>(Command::Connect)) co_return Fail(ErrCommandNotSupported);
  auto user = co_await ReadUntilNull(c);
  if (!user) co_return Fail(user.error());
  // Big-endian: bytes 1 and 187 give 256 + 187 = 443.
  const std::uint16_t port = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  std::string host;
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto name = co_await ReadUntilNull(c);
    if (!name) co_return Fail(name.error());
    host = std::move(*name);
  }
  // An empty SOCKS4a name leaves the 0.0.0.x address as the destination.
  if (host.empty()) host = common::netip::Addr::From4({head[4], head[5], head[6], head[7]}).String();
  // Brackets keep the colons of the host apart from the one before the port: "::1" and 80 become
  // "[::1]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const bool ok = !auth || auth->Verify(*user, "");
  std::array<std::uint8_t, 8> reply{0, ok ? kRequestGranted : kRequestIdentdMismatched, head[2], head[3],
                                    head[4], head[5], head[6], head[7]};
  // A refusal is written too, before the handshake fails, so the client learns the reason.
  auto w = co_await c.Write(std::as_bytes(std::span(reply)));
  if (!w) co_return Fail(w.error());
  if (!ok) co_return Fail(ErrIdentdMismatched);
  ServerRequest out;
  out.target = host + ":" + std::to_string(port);
  out.command = Command::Connect;
  out.user = std::move(*user);
  co_return out;
}

Task<Result<void>> ClientHandshake(common::net::Conn& c, std::string_view host, std::uint16_t port,
                                   std::string_view user) {
  std::vector<std::uint8_t> req{4, static_cast<std::uint8_t>(Command::Connect), static_cast<std::uint8_t>(port >> 8),
                                static_cast<std::uint8_t>(port & 0xff)};
  auto ip = common::netip::ParseAddr(host);
  const bool v4 = ip && ip->Unmap().Is4();
  if (v4) {
    auto b = ip->Unmap().As4();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    req.insert(req.end(), {0, 0, 0, 1});
  }
  req.insert(req.end(), user.begin(), user.end());
  req.push_back(0);
  if (!v4) {
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(0);
  }
  auto w = co_await c.Write(std::as_bytes(std::span(req)));
  if (!w) co_return Fail(w.error());
  std::array<std::uint8_t, 8> reply{};
  if (auto r = co_await socks5::ReadFull(c, reply); !r) co_return Fail(r.error());
  if (reply[1] == kRequestGranted) co_return Result<void>{};
  if (reply[1] == kRequestIdentdMismatched) co_return Fail(ErrIdentdMismatched);
  co_return Fail(ErrRequestRejected);
}

}  // namespace zentra::transport::socks4
