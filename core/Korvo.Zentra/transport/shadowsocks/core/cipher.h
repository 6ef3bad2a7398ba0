#pragma once
// The Shadowsocks cipher registry: names (upper-cased, with aliases) to ready
// ciphers of the AEAD and stream families, the classic password-to-key
// derivation, and the client methods by their lower-case names that the ss
// adapter (and later the server inbound) speak: a cipher plus the request
// header, the destination in SOCKS address form.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowstream/cipher.h"
#include "transport/socks5/socks5.h"

namespace zentra::transport::shadowsocks::core {

using Bytes = std::vector<std::uint8_t>;

/// A ready cipher: wraps stream and packet connections in its encryption.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc) const = 0;
  virtual common::net::ConnPtr StreamConn(common::net::ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

inline const Error ErrCipherNotSupported{"cipher not supported"};

/// The cipher of `name` (any letter case, aliases allowed; "DUMMY" passes
/// bytes through). An empty `key` is derived from `password` with `Kdf`; a
/// given key must have the cipher's length.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key, std::string_view password);

/// The classic key derivation: MD5(password), MD5(that | password), ... cut to
/// `size` bytes.
Bytes Kdf(std::string_view password, std::size_t size);

inline const Error ErrMissingPassword{"missing password"};

/// A Shadowsocks client method by its exact (case-sensitive) name: "none",
/// an AEAD cipher or a stream cipher. Immutable; shared by every connection of
/// an adapter.
class Method {
 public:
  /// Fails with "unknown method: <name>" for a name it does not know, with an
  /// error naming the cipher for the ones this platform does not offer, and
  /// with `ErrMissingPassword` for an empty password (except "none").
  static Result<std::shared_ptr<const Method>> New(std::string_view name, std::string_view password);

  /// A stream to `destination` whose request goes out now.
  Task<Result<common::net::ConnPtr>> DialConn(common::net::ConnPtr c, const socks5::Addr& destination) const;
  /// A stream to `destination` whose request goes out with the first write.
  common::net::ConnPtr DialEarlyConn(common::net::ConnPtr c, socks5::Addr destination) const;
  /// Datagrams through the server: each carries its destination; each reply
  /// carries its source.
  common::net::packet::EnhancePacketConnPtr DialPacketConn(common::net::packet::EnhancePacketConnPtr pc) const;

  const std::string& Name() const { return name_; }

 private:
  Method(std::string name, CipherPtr cipher) : name_(std::move(name)), cipher_(std::move(cipher)) {}
  std::string name_;
  CipherPtr cipher_;
};
using MethodPtr = std::shared_ptr<const Method>;

}  // namespace zentra::transport::shadowsocks::core
