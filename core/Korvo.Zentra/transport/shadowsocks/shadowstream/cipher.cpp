/*
 * Builds keyed stream ciphers and the per-direction keystreams they hand out. A factory checks the
 * key's length where the cipher fixes one, picks the algorithm and returns a shared Cipher holding
 * a copy of the key; its Encrypter or Decrypter then turns an IV into a fresh Stream. The Cipher
 * stays unchanged by this, while a Stream keeps its position between calls, so it serves one
 * direction and must see the bytes in order. AES runs through OpenSSL and ChaCha20 through
 * libsodium, while RC4 is worked out here.
 */
#include "transport/shadowsocks/shadowstream/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace zentra::transport::shadowsocks::shadowstream {
namespace {

const Error ErrCipherInit{"cipher: initialisation failed"};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES in CTR or CFB128 through EVP, which carries partial blocks across calls.
class EvpStream final : public Stream {
 public:
  // Takes ownership of `c`, which is freed together with the stream.
  explicit EvpStream(EVP_CIPHER_CTX* c) : ctx_(c) {}
  void XORKeyStream(std::uint8_t* dst, std::span<const std::uint8_t> src) override {
    // Updates cannot fail once the context is set up; large inputs go in parts.
    constexpr std::size_t kStep = 1 << 30;
    for (std::size_t at = 0; at < src.size(); at += kStep) {
      // EVP takes an int length, so a part holds at most 2^30 bytes; 2.5 GiB would go as 1, 1 and
      // 0.5 GiB.
      const int n = static_cast<int>(std::min(kStep, src.size() - at));
      int len = 0;
      EVP_CipherUpdate(ctx_.get(), dst + at, &len, src.data() + at, n);
    }
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

class AESCipher final : public Cipher {
 public:
  AESCipher(const EVP_CIPHER* c, Bytes key) : cipher_(c), key_(std::move(key)) {}
  ~AESCipher() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  Result<StreamPtr> Decrypter(std::span<const std::uint8_t> iv) const override { return Make(iv, false); }
  Result<StreamPtr> Encrypter(std::span<const std::uint8_t> iv) const override { return Make(iv, true); }
  std::size_t IVSize() const override { return 16; }

 private:
  // `enc` matters for CFB, whose feedback is the ciphertext: the output when enciphering, the
  // input when deciphering. In CTR both values give the same stream.
  Result<StreamPtr> Make(std::span<const std::uint8_t> iv, bool enc) const {
    // EVP reads the IV through a bare pointer without a length, so the size has to be checked
    // here.
    if (iv.size() != 16) return Fail(ErrCipherInit);
    auto* c = EVP_CIPHER_CTX_new();
    if (c == nullptr) return Fail(ErrCipherInit);
    // The stream owns `c` from here on, so the failing return below frees it.
    StreamPtr s = std::make_unique<EvpStream>(c);
    if (EVP_CipherInit_ex(c, cipher_, nullptr, key_.data(), iv.data(), enc ? 1 : 0) != 1) return Fail(ErrCipherInit);
    EVP_CIPHER_CTX_set_padding(c, 0);
    return s;
  }
  const EVP_CIPHER* cipher_;
  // EVP takes the key length from `cipher_`, so the two must agree; AESOf picks the cipher by this
  // key's size.
  Bytes key_;
};

enum class Chacha { Original, IETF, X };

// One ChaCha keystream through libsodium's counter-addressed XOR, carrying the
// keystream block that a call ends inside over to the next call.
class ChachaStream final : public Stream {
 public:
  // `key` must hold 32 bytes and `nonce` at most 24; ChachaOf and ChachaCipher::Make check both
  // before this runs.
  ChachaStream(Chacha kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) : kind_(kind) {
    std::memcpy(key_, key.data(), 32);
    std::memcpy(nonce_, nonce.data(), nonce.size());
  }
  ~ChachaStream() override { sodium_memzero(key_, sizeof key_); }

  // Uses up the kept block, then whole blocks, then starts a new block for the tail. A first call
  // with 100 bytes does one whole block and takes 36 bytes of the next; a second with 50 takes the
  // 28 left there and 22 of a third.
  void XORKeyStream(std::uint8_t* dst, std::span<const std::uint8_t> src) override {
    std::size_t i = 0;
    const std::size_t n = src.size();
    while (used_ < 64 && i < n) {
      dst[i] = src[i] ^ block_[used_++];
      ++i;
    }
    if (i == n) return;
    // The counter addresses only the start of a block, so libsodium gets full blocks and the
    // remainder is handled below.
    const std::size_t whole = (n - i) / 64 * 64;
    if (whole > 0) {
      Xor(dst + i, src.data() + i, whole);
      i += whole;
    }
    if (i < n) {
      // XORing the keystream into a zeroed block leaves the keystream itself, which can then be
      // used byte by byte.
      std::memset(block_, 0, sizeof block_);
      Xor(block_, block_, 64);
      used_ = 0;
      for (; i < n; ++i) dst[i] = src[i] ^ block_[used_++];
    }
  }

 private:
  // XORs `len` (a multiple of 64) bytes at the current block and moves on.
  void Xor(std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
    switch (kind_) {
      case Chacha::Original: crypto_stream_chacha20_xor_ic(out, in, len, nonce_, counter_, key_); break;
      case Chacha::X: crypto_stream_xchacha20_xor_ic(out, in, len, nonce_, counter_, key_); break;
      case Chacha::IETF: {
        // The 32-bit counter wraps to zero rather than stopping the stream.
        while (len > 0) {
          const auto ic = static_cast<std::uint32_t>(counter_);
          // Blocks left before the counter wraps. At 2^32 - 1 with 192 bytes to go, one block is
          // done, the counter becomes 0 and the other two follow.
          const std::uint64_t left = (std::uint64_t{1} << 32) - ic;
          const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(len / 64, left)) * 64;
          crypto_stream_chacha20_ietf_xor_ic(out, in, part, nonce_, ic, key_);
          out += part;
          in += part;
          len -= part;
          counter_ = static_cast<std::uint32_t>(ic + part / 64);
        }
        // The loop has already moved `counter_`, so the shared increment below must not run.
        return;
      }
    }
    counter_ += len / 64;
  }

  Chacha kind_;
  std::uint8_t key_[32];
  std::uint8_t nonce_[24] = {};
  std::uint64_t counter_ = 0;
  std::uint8_t block_[64] = {};
  // Bytes of `block_` already used; 64 means none are left, so the first call begins with a new
  // block.
  std::size_t used_ = 64;
};

class ChachaCipher final : public Cipher {
 public:
  ChachaCipher(Chacha kind, Bytes key) : kind_(kind), key_(std::move(key)) {}
  ~ChachaCipher() override { sodium_memzero(key_.data(), key_.size()); }
  Result<StreamPtr> Decrypter(std::span<const std::uint8_t> iv) const override { return Make(iv); }
  Result<StreamPtr> Encrypter(std::span<const std::uint8_t> iv) const override { return Make(iv); }
  std::size_t IVSize() const override {
    switch (kind_) {
      case Chacha::Original: return 8;
      case Chacha::IETF: return 12;
      case Chacha::X: return 24;
    }
    return 0;
  }

 private:
  Result<StreamPtr> Make(std::span<const std::uint8_t> iv) const {
    // The nonce is copied without a further check, so its length has to fit the kind here.
    if (iv.size() != IVSize()) return Fail(ErrCipherInit);
    StreamPtr s = std::make_unique<ChachaStream>(kind_, key_, iv);
    return s;
  }
  Chacha kind_;
  Bytes key_;
};

// RC4, written here: OpenSSL 3 keeps it in its legacy provider only.
class RC4Stream final : public Stream {
 public:
  // Key schedule: the 256 values are shuffled under the key, repeated as often as needed. The key
  // must not be empty, as its length is a divisor; the caller here passes 16 bytes.
  explicit RC4Stream(std::span<const std::uint8_t> key) {
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<std::uint8_t>(k);
    std::uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
      j = static_cast<std::uint8_t>(j + s_[k] + key[k % key.size()]);
      std::swap(s_[k], s_[j]);
    }
  }
  ~RC4Stream() override { OPENSSL_cleanse(s_, sizeof s_); }
  void XORKeyStream(std::uint8_t* dst, std::span<const std::uint8_t> src) override {
    std::uint8_t i = i_, j = j_;
    for (std::size_t k = 0; k < src.size(); ++k) {
      i = static_cast<std::uint8_t>(i + 1);
      j = static_cast<std::uint8_t>(j + s_[i]);
      std::swap(s_[i], s_[j]);
      dst[k] = src[k] ^ s_[static_cast<std::uint8_t>(s_[i] + s_[j])];
    }
    // Both indices are written back so that the next call goes on at the following keystream byte.
    i_ = i;
    j_ = j;
  }

 private:
  std::uint8_t s_[256];
  std::uint8_t i_ = 0, j_ = 0;
};

class RC4MD5Cipher final : public Cipher {
 public:
  explicit RC4MD5Cipher(Bytes key) : key_(std::move(key)) {}
  ~RC4MD5Cipher() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  Result<StreamPtr> Decrypter(std::span<const std::uint8_t> iv) const override { return Make(iv); }
  Result<StreamPtr> Encrypter(std::span<const std::uint8_t> iv) const override { return Make(iv); }
  std::size_t IVSize() const override { return 16; }

 private:
  // The 16-byte RC4 key is the MD5 of key and IV in that order, so a new IV gives a new keystream.
  // Enciphering and deciphering are the same XOR.
  Result<StreamPtr> Make(std::span<const std::uint8_t> iv) const {
    Bytes material(key_);
    material.insert(material.end(), iv.begin(), iv.end());
    std::uint8_t rc4key[16];
    unsigned len = 0;
    if (EVP_Digest(material.data(), material.size(), rc4key, &len, EVP_md5(), nullptr) != 1) {
      return Fail(ErrCipherInit);
    }
    OPENSSL_cleanse(material.data(), material.size());
    StreamPtr s = std::make_unique<RC4Stream>(std::span(rc4key, 16));
    OPENSSL_cleanse(rc4key, sizeof rc4key);
    return s;
  }
  Bytes key_;
};

Result<const EVP_CIPHER*> AESOf(std::size_t size, bool ctr) {
  switch (size) {
    case 16: return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cfb128();
    case 24: return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cfb128();
    case 32: return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cfb128();
    default: return Fail(shadowaead::AESKeySizeError(size));
  }
}

Result<CipherPtr> ChachaOf(Chacha kind, std::span<const std::uint8_t> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  // sodium_init returns 1 when it has run before, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return Fail(Error("libsodium: initialisation failed"));
  CipherPtr c = std::make_shared<ChachaCipher>(kind, Bytes(key.begin(), key.end()));
  return c;
}

}  // namespace

Result<CipherPtr> AESCTR(std::span<const std::uint8_t> key) {
  auto c = AESOf(key.size(), true);
  if (!c) return Fail(c.error());
  CipherPtr out = std::make_shared<AESCipher>(*c, Bytes(key.begin(), key.end()));
  return out;
}

Result<CipherPtr> AESCFB(std::span<const std::uint8_t> key) {
  auto c = AESOf(key.size(), false);
  if (!c) return Fail(c.error());
  CipherPtr out = std::make_shared<AESCipher>(*c, Bytes(key.begin(), key.end()));
  return out;
}

Result<CipherPtr> ChaCha20(std::span<const std::uint8_t> key) { return ChachaOf(Chacha::Original, key); }
Result<CipherPtr> Chacha20IETF(std::span<const std::uint8_t> key) { return ChachaOf(Chacha::IETF, key); }
Result<CipherPtr> Xchacha20(std::span<const std::uint8_t> key) { return ChachaOf(Chacha::X, key); }

// No length check is needed, because MD5 brings a key of any size down to 16 bytes.
Result<CipherPtr> RC4MD5(std::span<const std::uint8_t> key) {
  CipherPtr c = std::make_shared<RC4MD5Cipher>(Bytes(key.begin(), key.end()));
  return c;
}

}  // namespace zentra::transport::shadowsocks::shadowstream
