#pragma once
// The Shadowsocks client methods by their exact names, as the ss adapter (and
// later the server inbound) speak them: a cipher of the registry plus the
// request header, the destination in SOCKS address form, at the head of the
// stream and of every datagram.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/coro/asio.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/ss2022/method.h"
#include "transport/socks5/socks5.h"

namespace zentra::transport::shadowsocks::core {

inline const Error ErrMissingPassword{"missing password"};

/// The cipher of an AEAD method name that the registry's tables do not hold
/// (or hold with another meaning): "xchacha8-ietf-poly1305" (eight rounds),
/// the GCM-SIV, AEGIS, AEZ, Deoxys-II, Ascon, LEA-GCM and Rabbit methods; none for every other name. Its key comes
/// from the password by `Kdf`; an empty password fails "missing password".
std::optional<Result<CipherPtr>> MethodOnlyAEAD(std::string_view name, std::string_view password);

/// The clock of the 2022 methods' timestamps; empty means the engine clock.
using Clock = ss2022::Clock;

/// A Shadowsocks client method by its exact (case-sensitive) name: "none",
/// an AEAD cipher, a 2022 method or a stream cipher. Immutable; shared by
/// every connection of an adapter.
class Method {
 public:
  /// Fails with "unknown method: <name>" for a name it does not know, with an
  /// error naming the cipher for the ones this platform does not offer, and
  /// with `ErrMissingPassword` for an empty password (except "none"); the
  /// 2022 methods with their key errors.
  static Result<std::shared_ptr<const Method>> New(std::string_view name, std::string_view password,
                                                   Clock clock = {});
  /// The server side of a 2022 method with its one base64 key: streams whose
  /// first read is the target, datagrams keyed by client session.
  static Result<CipherPtr> Server2022(std::string_view name, std::string_view psk, Clock clock = {});

  /// A stream to `destination` whose request goes out now.
  Task<Result<common::net::ConnPtr>> DialConn(common::net::ConnPtr c, const socks5::Addr& destination) const;
  /// A stream to `destination` whose request goes out with the first write.
  common::net::ConnPtr DialEarlyConn(common::net::ConnPtr c, socks5::Addr destination) const;
  /// Datagrams through the server at `server`: every one goes there carrying
  /// its destination; each reply carries its source.
  common::net::packet::EnhancePacketConnPtr DialPacketConn(common::net::packet::EnhancePacketConnPtr pc,
                                                           common::net::Addr server) const;

  const std::string& Name() const { return name_; }

 private:
  Method(std::string name, CipherPtr cipher) : name_(std::move(name)), cipher_(std::move(cipher)) {}
  std::string name_;
  CipherPtr cipher_;  // the 2022 methods' client side is a cipher too
};
using MethodPtr = std::shared_ptr<const Method>;

}  // namespace zentra::transport::shadowsocks::core
