/*
 * Builds the AEAD ciphers of Shadowsocks from a pre-shared key or from a ready subkey. A factory
 * checks the key length and returns a MetaCipher holding the key and a function that makes the
 * AEAD; for each salt, MetaCipher runs HKDFSHA1 over both and hands the subkey to that function.
 * The AEADs wrap OpenSSL, libsodium or common/crypto behind one Seal and Open interface. The
 * WithKey factories skip the derivation and use the key as given. Nonces come from the caller, who
 * must not repeat one under the same subkey; Increment steps them as counters.
 */
#include "transport/shadowsocks/shadowaead/cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "common/crypto/aegis.h"
#include "common/crypto/aez.h"
#include "common/crypto/ascon.h"
#include "common/crypto/chacha.h"
#include "common/crypto/deoxys.h"
#include "common/crypto/gcm_siv.h"
#include "common/crypto/lea.h"
#include "common/crypto/rabbit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>

namespace zentra::transport::shadowsocks::shadowaead {
namespace {

// Reported when OpenSSL refuses a setup or sealing step; a tag that does not match gives ErrOpen
// instead, so callers can tell the two apart.
const Error ErrCipherInit{"cipher: initialisation failed"};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// An AEAD of OpenSSL's EVP interface (GCM, CCM, ChaCha20-Poly1305). The key
// is set once per direction; each message only sets its nonce.
class EvpAEAD final : public AEAD {
 public:
  // Keeps the key rather than a context, because `enc_` and `dec_` are made on first use. An
  // object that only seals never pays for a decrypting context.
  EvpAEAD(const EVP_CIPHER* cipher, Bytes key, bool ccm) : cipher_(cipher), key_(std::move(key)), ccm_(ccm) {}
  ~EvpAEAD() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  // Must agree with the nonce length that Init sets on the context.
  std::size_t NonceSize() const override { return 12; }

  // Runs one message through the reused context: set the nonce, feed the plaintext, finish, then
  // append the tag. The context carries state between these steps, so two seals on one object must
  // not overlap.
  Result<void> Seal(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> plain) override {
    if (!enc_ && !(enc_ = Init(true))) return Fail(ErrCipherInit);
    auto* c = enc_.get();
    int len = 0;
    const int n = static_cast<int>(plain.size());
    // Some modes refuse a null input even when it is empty.
    static const std::uint8_t kNone = 0;
    const std::uint8_t* in = plain.empty() ? &kNone : plain.data();
    // Null cipher and key arguments keep what Init set, so the key schedule is not computed again
    // for each message.
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return Fail(ErrCipherInit);
    // CCM mixes the message length into its first block, so it has to be told the length before
    // any data; null buffers with a length do that.
    if (ccm_ && EVP_EncryptUpdate(c, nullptr, &len, nullptr, n) != 1) return Fail(ErrCipherInit);
    if (EVP_EncryptUpdate(c, out, &len, in, n) != 1) return Fail(ErrCipherInit);
    if (EVP_EncryptFinal_ex(c, out + len, &len) != 1) return Fail(ErrCipherInit);
    // These modes do not pad, so the ciphertext is as long as the plaintext and the tag starts at
    // `plain.size()`: 100 bytes in give 100 of ciphertext and a tag at offset 100.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) != 1) return Fail(ErrCipherInit);
    return {};
  }

  // GCM and ChaCha20-Poly1305 take the message in several updates; CCM needs
  // it in one.
  Result<void> SealGather(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                          std::span<const std::span<const std::uint8_t>> pieces) override {
    // For CCM the base method copies the pieces into `out` and calls Seal; a lone piece goes to
    // Seal directly, with no copy.
    if (ccm_ || pieces.size() == 1) return AEAD::SealGather(out, nonce, pieces);
    if (!enc_ && !(enc_ = Init(true))) return Fail(ErrCipherInit);
    auto* c = enc_.get();
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return Fail(ErrCipherInit);
    std::size_t done = 0;
    for (const auto& p : pieces) {
      // An empty piece may have a null pointer, which an update could take for something other
      // than data.
      if (p.empty()) continue;
      int len = 0;
      if (EVP_EncryptUpdate(c, out + done, &len, p.data(), static_cast<int>(p.size())) != 1) return Fail(ErrCipherInit);
      // The ciphertext of each piece lands right behind the last. Pieces of 10 and 20 bytes fill
      // offsets 0 to 29, and the tag follows at 30.
      done += static_cast<std::size_t>(len);
    }
    int len = 0;
    if (EVP_EncryptFinal_ex(c, out + done, &len) != 1) return Fail(ErrCipherInit);
    done += static_cast<std::size_t>(len);
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + done) != 1) return Fail(ErrCipherInit);
    return {};
  }

  // Checks the tag and decrypts, in a step order that differs between CCM and the other modes.
  // `out` may hold unverified bytes after a failure, so callers must not use it unless the call
  // succeeds.
  Result<void> Open(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> sealed) override {
    // Guards the subtraction below, which would wrap for input shorter than a tag. Exactly 16
    // bytes is a valid sealed empty message.
    if (sealed.size() < kTagSize) return Fail(ErrOpen);
    if (!dec_ && !(dec_ = Init(false))) return Fail(ErrCipherInit);
    auto* c = dec_.get();
    const int n = static_cast<int>(sealed.size() - kTagSize);
    // The tag is copied first: opening in place overwrites what precedes it only.
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, sealed.data() + n, kTagSize);
    const std::uint8_t* in = n == 0 ? tag : sealed.data();
    int len = 0;
    if (ccm_) {
      // CCM needs the expected tag before the data, since its single data update both decrypts and
      // verifies.
      if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return Fail(ErrCipherInit);
      if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return Fail(ErrCipherInit);
      if (EVP_DecryptUpdate(c, nullptr, &len, nullptr, n) != 1) return Fail(ErrCipherInit);
      // CCM checks the tag within the one update.
      if (EVP_DecryptUpdate(c, out, &len, in, n) != 1) return Fail(ErrOpen);
      return {};
    }
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return Fail(ErrCipherInit);
    if (EVP_DecryptUpdate(c, out, &len, in, n) != 1) return Fail(ErrOpen);
    // The other modes compare the tag only in the final step, so it can be set after the data but
    // must be there before EVP_DecryptFinal_ex.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return Fail(ErrCipherInit);
    if (EVP_DecryptFinal_ex(c, out + len, &len) != 1) return Fail(ErrOpen);
    return {};
  }

 private:
  // Makes a context for one direction with everything but the nonce in place. A null result tells
  // Seal or Open to report ErrCipherInit, and the next call tries again.
  Ctx Init(bool enc) const {
    Ctx c(EVP_CIPHER_CTX_new());
    if (!c) return nullptr;
    // Only the cipher is chosen here; the key waits until the lengths are set.
    if (EVP_CipherInit_ex(c.get(), cipher_, nullptr, nullptr, nullptr, enc ? 1 : 0) != 1) return nullptr;
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) return nullptr;
    // Without this and the nonce length above, OpenSSL's CCM would use its defaults of a 12-byte
    // tag and a 7-byte nonce. CCM takes both lengths into its state along with the key, so they
    // must come first.
    if (ccm_ && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr) != 1) return nullptr;
    if (EVP_CipherInit_ex(c.get(), nullptr, nullptr, key_.data(), nullptr, enc ? 1 : 0) != 1) return nullptr;
    return c;
  }

  const EVP_CIPHER* cipher_;
  Bytes key_;
  bool ccm_;
  // Kept apart so that sealing and opening do not disturb each other's nonce and message state.
  Ctx enc_, dec_;
};

// XChaCha20-Poly1305 of libsodium.
class XChachaAEAD final : public AEAD {
 public:
  explicit XChachaAEAD(Bytes key) : key_(std::move(key)) {}
  ~XChachaAEAD() override { sodium_memzero(key_.data(), key_.size()); }
  std::size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }

  Result<void> Seal(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> plain) override {
    unsigned long long len = 0;
    // The result is not looked at because this libsodium call returns 0 in every case. It writes
    // the ciphertext and then the tag, as the Seal contract asks.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               nonce.data(), key_.data());
    return {};
  }
  Result<void> Open(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> sealed) override {
    unsigned long long len = 0;
    // libsodium itself refuses input shorter than a tag, so no length check is needed before the
    // call; that case and a wrong tag both become ErrOpen.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                   nonce.data(), key_.data()) != 0) {
      return Fail(ErrOpen);
    }
    return {};
  }

 private:
  Bytes key_;
};

// An AEAD of common/crypto (ChaCha8-Poly1305, XChaCha-Poly1305 with a round
// count, AES-GCM-SIV, AEGIS) under one subkey, with an `N`-byte nonce.
template <class Impl, std::size_t N>
class OwnAEAD final : public AEAD {
 public:
  // Passes its arguments straight to Impl, so a factory decides whether a round count or a kind
  // comes before the key.
  template <class... Args>
  explicit OwnAEAD(Args&&... args) : aead_(std::forward<Args>(args)...) {}
  std::size_t NonceSize() const override { return N; }
  Result<void> Seal(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> plain) override {
    // Turns the nonce into a fixed-size view without checking it: the caller must supply at least
    // `N` bytes, which NonceSize tells it. The empty argument is the associated data, which
    // Shadowsocks does not use.
    aead_.Seal(out, std::span<const std::uint8_t, N>(nonce.data(), N), {}, plain);
    return {};
  }
  Result<void> Open(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> sealed) override {
    if (!aead_.Open(out, std::span<const std::uint8_t, N>(nonce.data(), N), {}, sealed)) return Fail(ErrOpen);
    return {};
  }

 private:
  Impl aead_;
};

// Does not check the length; each caller has first made sure that the key, or the pre-shared key
// that sets the subkey's length, is 32 bytes.
std::span<const std::uint8_t, 32> Key32(std::span<const std::uint8_t> k) {
  return std::span<const std::uint8_t, 32>(k.data(), 32);
}

using Chacha8AEAD = OwnAEAD<common::crypto::ChachaPoly1305, 12>;
using XChachaRoundsAEAD = OwnAEAD<common::crypto::XChachaPoly1305, 24>;
using GcmSivAEAD = OwnAEAD<common::crypto::AesGcmSiv, 12>;
using DeoxysAEAD = OwnAEAD<common::crypto::DeoxysII, 15>;
using AsconAEAD = OwnAEAD<common::crypto::Ascon, 16>;
using LeaGcmAEAD = OwnAEAD<common::crypto::LeaGcm, 12>;
using RabbitAEAD = OwnAEAD<common::crypto::RabbitPoly1305, 8>;
using AezAEAD = OwnAEAD<common::crypto::Aez, 16>;

using MakeAEAD = std::function<AEADPtr(Bytes subkey)>;

// The one cipher record: a pre-shared key and the AEAD its subkeys make.
class MetaCipher final : public Cipher {
 public:
  MetaCipher(Bytes psk, MakeAEAD make) : psk_(std::move(psk)), make_(std::move(make)) {}
  ~MetaCipher() override { OPENSSL_cleanse(psk_.data(), psk_.size()); }

  Result<AEADPtr> Decrypter(std::span<const std::uint8_t> salt) const override { return Derive(salt); }
  Result<AEADPtr> Encrypter(std::span<const std::uint8_t> salt) const override { return Derive(salt); }
  std::size_t KeySize() const override { return psk_.size(); }
  // Salts are as long as the key but at least 16 bytes: a 32-byte key takes a 32-byte salt, a
  // 48-byte one a 48-byte salt.
  std::size_t SaltSize() const override { return std::max<std::size_t>(psk_.size(), 16); }

 private:
  // Both directions derive the same way and differ only in their salt. The same salt gives the
  // same subkey on both ends, which is how a receiver arrives at the sender's key.
  Result<AEADPtr> Derive(std::span<const std::uint8_t> salt) const {
    // The info string is part of the protocol: changing a byte gives other subkeys, and peers can
    // no longer open each other's data. It is spelled as characters to leave out a terminating
    // zero.
    static constexpr std::uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    return make_(HKDFSHA1(psk_, salt, kInfo, psk_.size()));
  }

  Bytes psk_;
  MakeAEAD make_;
};

// The key length alone picks AES-128, AES-192 or AES-256. The subkey has the length of the
// pre-shared key, so the EVP cipher chosen here also fits every subkey.
Result<CipherPtr> AESFamily(std::span<const std::uint8_t> psk, bool ccm) {
  const EVP_CIPHER* cipher = nullptr;
  switch (psk.size()) {
    case 16: cipher = ccm ? EVP_aes_128_ccm() : EVP_aes_128_gcm(); break;
    case 24: cipher = ccm ? EVP_aes_192_ccm() : EVP_aes_192_gcm(); break;
    case 32: cipher = ccm ? EVP_aes_256_ccm() : EVP_aes_256_gcm(); break;
    default: return Fail(AESKeySizeError(psk.size()));
  }
  CipherPtr c = std::make_shared<MetaCipher>(Bytes(psk.begin(), psk.end()), [cipher, ccm](Bytes subkey) {
    return std::make_unique<EvpAEAD>(cipher, std::move(subkey), ccm);
  });
  return c;
}

// Runs sodium_init once, even with several threads calling, and remembers the outcome. The call
// gives 1 when the library was already set up, hence the test for not negative.
bool SodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Error KeySizeError(std::size_t need) { return Errorf("key size error: need {} bytes", need); }
Error AESKeySizeError(std::size_t got) { return Errorf("crypto/aes: invalid key size {}", got); }

namespace {

// A cipher whose key is one of `sizes` long (the first named when it is not)
// and whose AEAD of a subkey is A built from `args...` and the subkey.
template <class A, class... Args>
Result<CipherPtr> OwnCipher(std::span<const std::uint8_t> psk, std::initializer_list<std::size_t> sizes,
                            Args... args) {
  // The order of `sizes` matters for the message only: with {32, 24, 16} a 20-byte key is refused
  // with "need 32 bytes".
  if (std::find(sizes.begin(), sizes.end(), psk.size()) == sizes.end()) return Fail(KeySizeError(*sizes.begin()));
  CipherPtr c = std::make_shared<MetaCipher>(Bytes(psk.begin(), psk.end()), [args...](Bytes subkey) -> AEADPtr {
    // The view points into `subkey`, which ends with this call, so A must take over the key
    // material while it is being constructed.
    return std::make_unique<A>(args..., std::span<const std::uint8_t>(subkey));
  });
  return c;
}

}  // namespace

Result<CipherPtr> AESGCM(std::span<const std::uint8_t> psk) { return AESFamily(psk, false); }
Result<CipherPtr> AESCCM(std::span<const std::uint8_t> psk) { return AESFamily(psk, true); }

Result<CipherPtr> Chacha20Poly1305(std::span<const std::uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  CipherPtr c = std::make_shared<MetaCipher>(Bytes(psk.begin(), psk.end()), [](Bytes subkey) {
    return std::make_unique<EvpAEAD>(EVP_chacha20_poly1305(), std::move(subkey), false);
  });
  return c;
}

Result<CipherPtr> XChacha20Poly1305(std::span<const std::uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  // Checked once per cipher, so the function making the AEADs need not check again.
  if (!SodiumReady()) return Fail(Error("libsodium: initialisation failed"));
  CipherPtr c = std::make_shared<MetaCipher>(Bytes(psk.begin(), psk.end()),
                                             [](Bytes subkey) { return std::make_unique<XChachaAEAD>(std::move(subkey)); });
  return c;
}

// Binds the AEAD to `key` itself, with no salt and no HKDF; a caller that wants a fresh key per
// stream must derive it beforehand.
Result<AEADPtr> AESGCMWithKey(std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default: return Fail(AESKeySizeError(key.size()));
  }
  AEADPtr a = std::make_unique<EvpAEAD>(cipher, Bytes(key.begin(), key.end()), false);
  return a;
}

Result<AEADPtr> Chacha20Poly1305WithKey(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  AEADPtr a = std::make_unique<EvpAEAD>(EVP_chacha20_poly1305(), Bytes(key.begin(), key.end()), false);
  return a;
}

Result<CipherPtr> Chacha8Poly1305(std::span<const std::uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  // The 8 is the number of ChaCha rounds; both ends must use the same count to understand each
  // other.
  CipherPtr c = std::make_shared<MetaCipher>(Bytes(psk.begin(), psk.end()),
                                             [](Bytes subkey) { return std::make_unique<Chacha8AEAD>(8, Key32(subkey)); });
  return c;
}

Result<CipherPtr> AESGCMSIV(std::span<const std::uint8_t> psk) {
  // AES-GCM-SIV is defined for 128- and 256-bit keys only, so 24 bytes is refused here although
  // AES itself would take it.
  if (psk.size() != 16 && psk.size() != 32) return Fail(AESKeySizeError(psk.size()));
  CipherPtr c = std::make_shared<MetaCipher>(Bytes(psk.begin(), psk.end()),
                                             [](Bytes subkey) { return std::make_unique<GcmSivAEAD>(subkey); });
  return c;
}

Result<CipherPtr> AEGIS128L(std::span<const std::uint8_t> psk) {
  // The 16 is the nonce length and must match the kind; AEGIS-256 below needs 32 for both key and
  // nonce.
  return OwnCipher<OwnAEAD<common::crypto::Aegis, 16>>(psk, {16}, common::crypto::Aegis::Kind::k128L);
}

Result<CipherPtr> AEGIS256(std::span<const std::uint8_t> psk) {
  return OwnCipher<OwnAEAD<common::crypto::Aegis, 32>>(psk, {32}, common::crypto::Aegis::Kind::k256);
}

Result<CipherPtr> Ascon128(std::span<const std::uint8_t> psk) {
  return OwnCipher<AsconAEAD>(psk, {16}, common::crypto::Ascon::Kind::k128);
}

Result<CipherPtr> Ascon128a(std::span<const std::uint8_t> psk) {
  return OwnCipher<AsconAEAD>(psk, {16}, common::crypto::Ascon::Kind::k128a);
}

Result<CipherPtr> LEAGCM(std::span<const std::uint8_t> psk) { return OwnCipher<LeaGcmAEAD>(psk, {32, 24, 16}); }

Result<CipherPtr> Rabbit128Poly1305(std::span<const std::uint8_t> psk) {
  return OwnCipher<RabbitAEAD>(psk, {16});
}

Result<CipherPtr> AEZ384(std::span<const std::uint8_t> psk) { return OwnCipher<AezAEAD>(psk, {48}); }

Result<CipherPtr> DeoxysII256(std::span<const std::uint8_t> psk) { return OwnCipher<DeoxysAEAD>(psk, {32}); }

Result<AEADPtr> Chacha8Poly1305WithKey(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  AEADPtr a = std::make_unique<Chacha8AEAD>(8, Key32(key));
  return a;
}

Result<AEADPtr> AESCCMWithKey(std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_ccm(); break;
    case 24: cipher = EVP_aes_192_ccm(); break;
    case 32: cipher = EVP_aes_256_ccm(); break;
    default: return Fail(AESKeySizeError(key.size()));
  }
  AEADPtr a = std::make_unique<EvpAEAD>(cipher, Bytes(key.begin(), key.end()), true);
  return a;
}

Result<CipherPtr> XChacha8Poly1305(std::span<const std::uint8_t> psk) { return XChacha20Poly1305(psk); }

// `rounds` is captured by the cipher and reaches each AEAD it makes; it is not range-checked here.
Result<CipherPtr> XChachaPoly1305Rounds(std::span<const std::uint8_t> psk, int rounds) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  CipherPtr c = std::make_shared<MetaCipher>(Bytes(psk.begin(), psk.end()), [rounds](Bytes subkey) {
    return std::make_unique<XChachaRoundsAEAD>(rounds, Key32(subkey));
  });
  return c;
}

// Condenses the secret into a 20-byte key, then stretches that block by block. The counter is one
// byte, so `size` must not exceed 255 * 20 = 5100; the ciphers here ask for 16 to 48.
Bytes HKDFSHA1(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
               std::span<const std::uint8_t> info, std::size_t size) {
  constexpr std::size_t kHash = 20;
  // Extract: an absent salt is a string of zeros of the hash length.
  std::uint8_t zeros[kHash] = {};
  std::uint8_t prk[kHash];
  unsigned len = 0;
  const auto* s = salt.empty() ? zeros : salt.data();
  const auto slen = salt.empty() ? kHash : salt.size();
  // The salt is the HMAC key and the secret its message, not the other way round. The function has
  // no way to return an error, so a failing HMAC ends the process rather than yield a bad key.
  if (!HMAC(EVP_sha1(), s, static_cast<int>(slen), secret.data(), secret.size(), prk, &len)) std::abort();
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  Bytes out;
  // The last block may overshoot by up to 19 bytes; the extra room avoids a reallocation.
  out.reserve(size + kHash);
  Bytes block;
  // For 32 bytes this runs twice and gives 40, cut to 32 below; for 16 bytes one block is enough.
  // A `size` of zero gives an empty result.
  for (std::uint8_t i = 1; out.size() < size; ++i) {
    // `block` is still empty in the first round, which stands for T(0).
    Bytes msg(block);
    msg.insert(msg.end(), info.begin(), info.end());
    msg.push_back(i);
    block.resize(kHash);
    if (!HMAC(EVP_sha1(), prk, kHash, msg.data(), msg.size(), block.data(), &len)) std::abort();
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(size);
  OPENSSL_cleanse(prk, sizeof prk);
  return out;
}

// Works for any AEAD whose Seal can run in place. Since the pieces are copied into `out` one by
// one, a piece overlapping `out` could be overwritten before it is read.
Result<void> AEAD::SealGather(std::uint8_t* out, std::span<const std::uint8_t> nonce,
                              std::span<const std::span<const std::uint8_t>> pieces) {
  if (pieces.size() == 1) return Seal(out, nonce, pieces[0]);
  std::size_t n = 0;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    std::memcpy(out + n, p.data(), p.size());
    n += p.size();
  }
  return Seal(out, nonce, std::span<const std::uint8_t>(out, n));
}

// Carries into the next byte only when one wraps to zero: ff 00 becomes 00 01, while 05 00 becomes
// 06 00. A counter of all ff bytes returns to zero.
void Increment(std::span<std::uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

}  // namespace zentra::transport::shadowsocks::shadowaead
