#pragma once
// The Shadowsocks cipher registry: names (upper-cased, with aliases) to ready
// ciphers of the AEAD and stream families, and the classic password-to-key
// derivation.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/contract/conn.h"
#include "common/net/packet/packet.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowstream/cipher.h"

namespace zentra::transport::shadowsocks::core {

using Bytes = std::vector<std::uint8_t>;

/// The key and IV length of a stream-family cipher.
struct StreamKey {
  Bytes key;
  std::size_t iv_size = 0;
};

/// A ready cipher: wraps stream and packet connections in its encryption.
class Cipher {
 public:
  virtual ~Cipher() = default;
  /// The key and IV length when this is a stream cipher; none otherwise.
  virtual const StreamKey* Stream() const { return nullptr; }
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

/// The pass-through cipher.
CipherPtr Dummy();

/// The registry's wrapping of an AEAD cipher, for ciphers built outside the
/// tables.
CipherPtr AeadFrom(shadowaead::CipherPtr c);

}  // namespace zentra::transport::shadowsocks::core
