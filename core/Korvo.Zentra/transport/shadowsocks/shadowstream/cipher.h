#pragma once
// The stream-cipher form of Shadowsocks: a keystream per direction from the
// key and a random IV sent ahead of the data; nothing else is added.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/errors/error.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace zentra::transport::shadowsocks::shadowstream {

using Bytes = std::vector<std::uint8_t>;

/// "key size error: need <n> bytes", the same error as the AEAD family's.
using shadowaead::KeySizeError;

/// One direction's keystream, starting at position 0.
class Stream {
 public:
  virtual ~Stream() = default;
  /// Writes `src` XOR the next keystream bytes to `dst` (same length; may be
  /// `src` itself) and advances by that length.
  virtual void XORKeyStream(std::uint8_t* dst, std::span<const std::uint8_t> src) = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

/// A stream cipher bound to its key; immutable and shared.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<StreamPtr> Decrypter(std::span<const std::uint8_t> iv) const = 0;
  virtual Result<StreamPtr> Encrypter(std::span<const std::uint8_t> iv) const = 0;
  virtual std::size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

/// AES-CTR (128-bit big-endian counter from the IV), keys of 16, 24, 32 bytes.
Result<CipherPtr> AESCTR(std::span<const std::uint8_t> key);
/// AES-CFB with 128-bit segments, keys of 16, 24, 32 bytes.
Result<CipherPtr> AESCFB(std::span<const std::uint8_t> key);
/// ChaCha20 with an 8-byte nonce and a 64-bit counter; 32-byte keys.
Result<CipherPtr> ChaCha20(std::span<const std::uint8_t> key);
/// ChaCha20 of RFC 8439 (12-byte nonce, 32-bit counter); 32-byte keys.
Result<CipherPtr> Chacha20IETF(std::span<const std::uint8_t> key);
/// XChaCha20 (24-byte nonce); 32-byte keys.
Result<CipherPtr> Xchacha20(std::span<const std::uint8_t> key);
/// RC4 keyed with MD5(key | IV), 16-byte IV; keys of any length.
Result<CipherPtr> RC4MD5(std::span<const std::uint8_t> key);

}  // namespace zentra::transport::shadowsocks::shadowstream
