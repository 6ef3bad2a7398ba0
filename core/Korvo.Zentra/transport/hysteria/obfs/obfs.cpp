/*
 * Disguises packets by XORing them with a salted SHA-256 digest, and offers a plain copy with the
 * same interface. The salt travels in front of the payload, so the receiver can derive the same
 * keystream from the shared key. Methods return the number of bytes written, and 0 when the input
 * or output size is refused.
 */
#include "transport/hysteria/obfs/obfs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/utils/crypto_rand.h"

namespace zentra::transport::hysteria::obfs {

namespace {
constexpr std::size_t kXPlusSaltLen = 16;

// One digest context per thread, set up again for each datagram: no
// allocation per datagram.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

std::array<std::uint8_t, 32> XPlusKeystream(const std::string& key, const std::byte* salt) {
  static thread_local DigestContext digest;
  std::array<std::uint8_t, 32> d{};
  // Init resets the reused context, so nothing carries over from the previous datagram. The key
  // must go in before the salt, as both ends hash in that order.
  EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(digest.ctx, key.data(), key.size());
  EVP_DigestUpdate(digest.ctx, salt, kXPlusSaltLen);
  EVP_DigestFinal_ex(digest.ctx, d.data(), nullptr);
  return d;
}
}  // namespace

std::size_t XPlusObfuscator::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  // A packet of just the salt is refused too, so an empty payload does not survive a round trip.
  // Length is all that is checked: a wrong key still returns n, with garbled bytes.
  if (in.size() <= kXPlusSaltLen || out.size() < in.size() - kXPlusSaltLen) return 0;
  const auto ks = XPlusKeystream(key_, in.data());
  const std::size_t n = in.size() - kXPlusSaltLen;
  // The 32-byte digest repeats, so byte 32 uses ks[0] again. Reads run 16 bytes ahead of writes,
  // so out may start at the same address as in.
  for (std::size_t i = 0; i < n; ++i) out[i] = in[kXPlusSaltLen + i] ^ static_cast<std::byte>(ks[i % 32]);
  return n;
}

std::size_t XPlusObfuscator::ObfuscateWithSalt(std::span<const std::byte> in, std::span<const std::byte, 16> salt,
                                               std::span<std::byte> out) const {
  if (out.size() < in.size() + kXPlusSaltLen) return 0;
  // The salt is written before in is read, so the two buffers must not overlap here.
  std::memcpy(out.data(), salt.data(), kXPlusSaltLen);
  const auto ks = XPlusKeystream(key_, salt.data());
  for (std::size_t i = 0; i < in.size(); ++i) out[kXPlusSaltLen + i] = in[i] ^ static_cast<std::byte>(ks[i % 32]);
  return in.size() + kXPlusSaltLen;
}

std::size_t XPlusObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  std::array<std::byte, kXPlusSaltLen> salt;
  (void)common::utils::CryptoRandom(std::span(reinterpret_cast<std::uint8_t*>(salt.data()), salt.size()));
  // The result is 16 bytes longer than in, which callers must allow for when sizing out.
  return ObfuscateWithSalt(in, salt, out);
}

std::size_t DummyObfuscator::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  if (out.size() < in.size()) return 0;
  std::memcpy(out.data(), in.data(), in.size());
  return in.size();
}

std::size_t DummyObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  // Copies what fits and returns that count, so a result below in.size() means the packet was cut.
  const std::size_t n = std::min(in.size(), out.size());
  std::memcpy(out.data(), in.data(), n);
  return n;
}

}  // namespace zentra::transport::hysteria::obfs
