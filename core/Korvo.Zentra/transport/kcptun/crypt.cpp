/*
 * Turns a cipher name and 32 derived key bytes into a packet cipher, and puts a random nonce and a
 * checksum in front of the payload before that cipher runs. NewCrypt picks the implementation;
 * SealPacket and OpenPacket then work through the Crypt interface alone, in place and without
 * changing the length. The ciphers start from the same state for each packet, so datagrams may be
 * lost or reordered without upsetting later ones.
 */
#include "transport/kcptun/crypt.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/crypto/tea.h"
#include "common/crypto/twofish.h"
#include "common/crypto/xtea.h"

namespace zentra::transport::kcptun {
namespace {

// The fixed IV of the CFB ciphers; 64-bit block ciphers take its first 8.
constexpr std::uint8_t kCfbIv[16] = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};

// Blowfish and CAST5 live in OpenSSL's legacy provider: a library context of
// their own keeps it away from the rest of the process.
OSSL_LIB_CTX* LegacyContext() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) {
      OSSL_PROVIDER_load(c, "legacy");
      // Loading a provider by name turns off this context's automatic fallback to the default one,
      // so both are loaded explicitly.
      OSSL_PROVIDER_load(c, "default");
    }
    return c;
  }();
  return ctx;
}

struct EvpCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCtxFree>;

// A CFB cipher of OpenSSL; the IV is set again for every packet.
class EvpCfb final : public Crypt {
 public:
  EvpCfb(std::string name, std::vector<std::uint8_t> key) : name_(std::move(name)), key_(std::move(key)) {
    enc_ = Make(1);
    dec_ = Make(0);
  }
  bool Ok() const { return enc_ && dec_; }
  void Encrypt(std::span<std::byte> p) override { Run(enc_.get(), p); }
  void Decrypt(std::span<std::byte> p) override { Run(dec_.get(), p); }
  std::unique_ptr<Crypt> Clone() const override { return std::make_unique<EvpCfb>(name_, key_); }

 private:
  EvpCtx Make(int enc) const {
    const bool legacy = name_ == "BF-CFB" || name_ == "CAST5-CFB";
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(legacy ? LegacyContext() : nullptr, name_.c_str(), nullptr);
    if (cipher == nullptr) return nullptr;
    EvpCtx c(EVP_CIPHER_CTX_new());
    // The order matters: cipher first, then key length, then key and IV. Blowfish gets 32 bytes
    // here instead of its default 16, and a length set after the key would come too late.
    bool ok = c && EVP_CipherInit_ex(c.get(), cipher, nullptr, nullptr, nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_set_key_length(c.get(), static_cast<int>(key_.size())) == 1 &&
              EVP_CipherInit_ex(c.get(), nullptr, nullptr, key_.data(), kCfbIv, enc) == 1;
    EVP_CIPHER_free(cipher);
    if (!ok) return nullptr;
    return c;
  }
  static void Run(EVP_CIPHER_CTX* c, std::span<std::byte> p) {
    // A null key keeps the key schedule and -1 keeps the direction; just the IV is put back, as
    // the last packet left its chaining state in the context.
    EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, kCfbIv, -1);
    int len = 0;
    auto* d = reinterpret_cast<unsigned char*>(p.data());
    EVP_CipherUpdate(c, d, &len, d, static_cast<int>(p.size()));
  }
  std::string name_;
  std::vector<std::uint8_t> key_;
  EvpCtx enc_, dec_;
};

// CFB over a block cipher of our own (TEA, XTEA, Twofish).
template <class Block>
class OwnCfb final : public Crypt {
 public:
  explicit OwnCfb(Block b) : b_(std::move(b)) {}
  void Encrypt(std::span<std::byte> p) override { Run(p, true); }
  void Decrypt(std::span<std::byte> p) override { Run(p, false); }
  std::unique_ptr<Crypt> Clone() const override { return std::make_unique<OwnCfb>(b_); }

 private:
  // The register starts at the IV, is enciphered into keystream, then takes the ciphertext just
  // handled. With an 8-byte block, a 21-byte packet has full blocks at 0 and 8 and a 5-byte tail
  // at 16.
  void Run(std::span<std::byte> p, bool enc) {
    constexpr std::size_t n = Block::kBlockSize;
    std::uint8_t reg[n], ks[n];
    std::memcpy(reg, kCfbIv, n);
    auto* d = reinterpret_cast<std::uint8_t*>(p.data());
    std::size_t i = 0;
    for (; i + n <= p.size(); i += n) {
      b_.EncryptBlock(reg, ks);
      if (enc) {
        for (std::size_t j = 0; j < n; ++j) d[i + j] ^= ks[j];
        std::memcpy(reg, d + i, n);
      } else {
        // Decrypting overwrites the ciphertext in place, so it has to reach the register before
        // the XOR; when encrypting it exists only after the XOR.
        std::memcpy(reg, d + i, n);
        for (std::size_t j = 0; j < n; ++j) d[i + j] ^= ks[j];
      }
    }
    if (i < p.size()) {
      b_.EncryptBlock(reg, ks);
      for (std::size_t j = 0; i + j < p.size(); ++j) d[i + j] ^= ks[j];
    }
  }
  Block b_;
};

class Salsa20Crypt final : public Crypt {
 public:
  explicit Salsa20Crypt(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  void Encrypt(std::span<std::byte> p) override { Run(p); }
  void Decrypt(std::span<std::byte> p) override { Run(p); }
  std::unique_ptr<Crypt> Clone() const override { return std::make_unique<Salsa20Crypt>(key_); }

 private:
  void Run(std::span<std::byte> p) {
    // With nothing after the 8 nonce bytes there is nothing to encipher; the check also keeps
    // size() - 8 from wrapping around.
    if (p.size() <= 8) return;
    auto* d = reinterpret_cast<unsigned char*>(p.data());
    crypto_stream_salsa20_xor(d + 8, d + 8, p.size() - 8, d, key_.data());
  }
  std::array<std::uint8_t, 32> key_;
};

// XORs with a table derived once in NewCrypt; clones share it through the pointer, as it is not
// written to afterwards.
class XorCrypt final : public Crypt {
 public:
  explicit XorCrypt(std::shared_ptr<const std::vector<std::uint8_t>> table) : table_(std::move(table)) {}
  void Encrypt(std::span<std::byte> p) override { Run(p); }
  void Decrypt(std::span<std::byte> p) override { Run(p); }
  std::unique_ptr<Crypt> Clone() const override { return std::make_unique<XorCrypt>(table_); }

 private:
  void Run(std::span<std::byte> p) {
    const std::size_t n = std::min(p.size(), table_->size());
    for (std::size_t i = 0; i < n; ++i) p[i] ^= static_cast<std::byte>((*table_)[i]);
  }
  std::shared_ptr<const std::vector<std::uint8_t>> table_;
};

class NoneCrypt final : public Crypt {
 public:
  void Encrypt(std::span<std::byte>) override {}
  void Decrypt(std::span<std::byte>) override {}
  std::unique_ptr<Crypt> Clone() const override { return std::make_unique<NoneCrypt>(); }
};

Result<CryptPtr> Evp(const char* name, const std::array<std::uint8_t, 32>& pass, std::size_t n) {
  auto c = std::make_unique<EvpCfb>(name, std::vector<std::uint8_t>(pass.begin(), pass.begin() + n));
  if (!c->Ok()) return Fail(Errorf("kcptun: cipher {} is unavailable", name));
  return CryptPtr(std::move(c));
}

std::uint32_t PacketCrc(std::span<const std::byte> data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

// Exact, case-sensitive match. NewCrypt does not refuse an unknown name but falls through to
// AES-256, so this is how a caller can tell.
bool KnownCrypt(std::string_view name) {
  static constexpr std::string_view kNames[] = {"aes",  "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5",
                                                "3des", "tea",     "xtea",    "xor",     "none",     "null"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

Result<CryptPtr> NewCrypt(std::string_view name, const std::array<std::uint8_t, 32>& pass) {
  const auto key16 = std::span<const std::uint8_t, 16>(pass.data(), 16);
  if (name == "aes-128") return Evp("AES-128-CFB", pass, 16);
  if (name == "aes-192") return Evp("AES-192-CFB", pass, 24);
  if (name == "salsa20") return CryptPtr(std::make_unique<Salsa20Crypt>(pass));
  if (name == "blowfish") return Evp("BF-CFB", pass, 32);
  if (name == "twofish") return CryptPtr(std::make_unique<OwnCfb<common::crypto::Twofish>>(common::crypto::Twofish(pass)));
  if (name == "cast5") return Evp("CAST5-CFB", pass, 16);
  if (name == "3des") return Evp("DES-EDE3-CFB", pass, 24);
  if (name == "tea") return CryptPtr(std::make_unique<OwnCfb<common::crypto::Tea>>(common::crypto::Tea(key16, 16)));
  if (name == "xtea") return CryptPtr(std::make_unique<OwnCfb<common::crypto::Xtea>>(common::crypto::Xtea(key16)));
  if (name == "xor") {
    // The table's salt, the same on every peer, put together here.
    const std::string salt = std::string("sH3CIVoF") + "#rWLtJo6";
    auto table = std::make_shared<std::vector<std::uint8_t>>(1500);
    // 32 rounds of PBKDF2 with HMAC-SHA1 stretch the key bytes to 1500; both peers need the same
    // salt and round count to get the same table.
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass.data()), static_cast<int>(pass.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 32,
                      EVP_sha1(), static_cast<int>(table->size()), table->data());
    return CryptPtr(std::make_unique<XorCrypt>(std::move(table)));
  }
  if (name == "none") return CryptPtr(std::make_unique<NoneCrypt>());
  // Success with a null pointer: SealPacket and OpenPacket take a reference, so the caller has to
  // test for this case first.
  if (name == "null") return CryptPtr();
  return Evp("AES-256-CFB", pass, 32);
}

// Needs at least kCryptHeaderSize bytes. The checksum is taken over the clear payload, so it must
// be in place before the cipher runs. In the CFB modes the random nonce is enciphered first and,
// through the chaining, makes equal payloads come out different.
void SealPacket(Crypt& crypt, std::span<std::byte> packet) {
  RAND_bytes(reinterpret_cast<unsigned char*>(packet.data()), kNonceSize);
  const std::uint32_t sum = PacketCrc(packet.subspan(kCryptHeaderSize));
  // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) packet[kNonceSize + i] = static_cast<std::byte>(sum >> (8 * i));
  crypt.Encrypt(packet);
}

// The returned view points into packet, whose bytes are changed even when the checksum fails, so
// the buffer can't be tried again with another cipher. A packet of exactly 20 bytes yields an
// empty view too, like a failure.
std::span<std::byte> OpenPacket(Crypt& crypt, std::span<std::byte> packet) {
  if (packet.size() < kCryptHeaderSize) return {};
  crypt.Decrypt(packet);
  std::uint32_t sum = 0;
  for (int i = 0; i < 4; ++i) sum |= static_cast<std::uint32_t>(packet[kNonceSize + i]) << (8 * i);
  auto payload = packet.subspan(kCryptHeaderSize);
  if (PacketCrc(payload) != sum) return {};
  return payload;
}

}  // namespace zentra::transport::kcptun
