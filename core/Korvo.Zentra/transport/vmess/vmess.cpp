/*
 * Implements both ends of VMess: the client seals a request header and wraps a connection so that
 * payload travels in chunks, and the server opens that header, finds the user and wraps its side
 * the same way. Digest, cipher and key derivation helpers feed ChunkCodec, which seals and opens
 * single chunks, and BodyStream runs one codec per direction. The two peers step their nonce
 * counters, mask stream and CFB state in parallel, so chunks must be opened once each and in the
 * order they were sealed. The server's replay set and legacy hash table are shared by its requests
 * and guarded by one mutex.
 */
#include "transport/vmess/vmess.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/net/contract/forward_conn.h"
#include "common/net/read_full.h"
#include "common/utils/crypto_rand.h"

namespace zentra::transport::vmess {

namespace utils = common::utils;

namespace {

using Span = std::span<const std::uint8_t>;

Span Text(std::string_view s) { return Span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

void Random(std::span<std::uint8_t> out) {
  if (!utils::CryptoRandom(out)) {
    // The system source does not fail on this platform; keep the bytes unpredictable anyway.
    utils::UnsafeRandRead(std::as_writable_bytes(out));
  }
}

// Hashes the parts as one concatenated message. Their boundaries leave no trace in the digest, so
// callers rely on parts of known length or fixed order.
Key16 MD5Of(std::initializer_list<Span> parts) {
  Key16 out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_md5(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  EVP_DigestFinal_ex(c, out.data(), nullptr);
  EVP_MD_CTX_free(c);
  return out;
}

Key32 SHA256Of(Span data) {
  Key32 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// The common reflected CRC-32, worked bit by bit: it starts from all ones and inverts the result.
// SealEAuID writes it and the server checks it, so both must cover the same 12 bytes.
std::uint32_t CRC32(Span data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : data) {
    c ^= b;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is mixed in just when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Appends in network order: 443 becomes 01 BB.
void PutU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void PutU32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Unlike the two helpers above, this writes in place and needs eight bytes of room at p.
void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// AES-128-GCM / ChaCha20-Poly1305 with a 12-byte nonce and a 16-byte tag.
class Aead {
 public:
  // The key is copied because Begin may need it long after the constructor, when the caller's
  // bytes are gone; the ChaCha20 key in ChunkCodec, for one, is a local array.
  Aead(const EVP_CIPHER* c, Span key) : ctx_(EVP_CIPHER_CTX_new()), cipher_(c) { key_.assign(key.begin(), key.end()); }
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
  // The destructor frees the context, so a copy would free it twice.
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // The out buffer must hold the plaintext size plus 16, since the tag is written right behind the
  // ciphertext. The additional data is authenticated but not written.
  void Seal(std::uint8_t* out, Span nonce, Span plain, Span ad) {
    int n = 0;
    Begin(true, nonce);
    if (!ad.empty()) EVP_EncryptUpdate(ctx_, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
    if (!plain.empty()) EVP_EncryptUpdate(ctx_, out, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx_, out + plain.size(), &n);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + plain.size());
  }
  // Opens in place when out is the start of sealed, as the chunk and response readers do.
  // Plaintext is written before the tag has been checked, so on false the caller must discard what
  // is in out.
  bool Open(std::uint8_t* out, Span nonce, Span sealed, Span ad) {
    // Exactly 16 bytes are valid and mean an empty plaintext with its tag.
    if (sealed.size() < 16) return false;
    const std::size_t n_plain = sealed.size() - 16;
    std::uint8_t tag[16];
    std::memcpy(tag, sealed.data() + n_plain, 16);
    int n = 0;
    Begin(false, nonce);
    if (!ad.empty()) EVP_DecryptUpdate(ctx_, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
    if (n_plain > 0) EVP_DecryptUpdate(ctx_, out, &n, sealed.data(), static_cast<int>(n_plain));
    // The expected tag has to be set before the final call, which does the comparison.
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    return EVP_DecryptFinal_ex(ctx_, out + n_plain, &n) == 1;
  }

 private:
  // The cipher and its key schedule are set up once per direction; each
  // message after that only sets its nonce (always 12 bytes here).
  void Begin(bool enc, Span nonce) {
    const int mode = enc ? 1 : 2;
    if (mode_ != mode) {
      EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, enc ? 1 : 0);
      // The nonce length must be fixed between choosing the cipher and loading the nonce, hence
      // two init calls here instead of one.
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key_.data(), nonce.data(), enc ? 1 : 0);
      mode_ = mode;
    } else {
      // Null cipher and key arguments keep those already loaded, so a message in the same
      // direction costs no new key schedule.
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), enc ? 1 : 0);
    }
  }

  EVP_CIPHER_CTX* ctx_;
  const EVP_CIPHER* cipher_;
  Bytes key_;
  int mode_ = 0;  // 1 sealing, 2 opening, 0 not set up
};

// AES-128-CFB over a whole stream (the legacy header).
class CFB {
 public:
  CFB(Span key, Span iv, bool enc) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), enc ? 1 : 0);
  }
  ~CFB() { EVP_CIPHER_CTX_free(ctx_); }
  CFB(const CFB&) = delete;
  CFB& operator=(const CFB&) = delete;
  // Works in place and carries the cipher state from call to call: 4 bytes and then 10 give the
  // same result as 14 at once. Every byte must therefore pass through exactly once and in stream
  // order.
  void Apply(std::uint8_t* p, std::size_t n) {
    int out = 0;
    if (n > 0) EVP_CipherUpdate(ctx_, p, &out, p, static_cast<int>(n));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// One level of the nested HMAC: HMAC with the hash of the level below.
Key32 NestedHash(std::span<const Span> keys, Span data) {
  // The bottom level is plain HMAC-SHA256 with the first key. Each level above runs the level
  // below twice, so four short keys, as for a request header key, cost eight HMAC runs.
  if (keys.size() == 1) {
    Key32 out{};
    unsigned len = 0;
    HMAC(EVP_sha256(), keys[0].data(), static_cast<int>(keys[0].size()), data.data(), data.size(), out.data(), &len);
    return out;
  }
  const auto below = keys.first(keys.size() - 1);
  Span k = keys.back();
  Key32 hashed{};
  // As in ordinary HMAC, a key longer than the 64-byte block is hashed first, here with the hash
  // of the level below. Without this the copy into pad would overrun it.
  if (k.size() > 64) {
    hashed = NestedHash(below, k);
    k = hashed;
  }
  std::uint8_t pad[64] = {};
  std::memcpy(pad, k.data(), k.size());
  Bytes inner(64 + data.size());
  // These are the HMAC inner and outer pads; only the hash function under them differs from level
  // to level.
  for (int i = 0; i < 64; ++i) inner[i] = pad[i] ^ 0x36;
  std::copy(data.begin(), data.end(), inner.begin() + 64);
  const Key32 ih = NestedHash(below, inner);
  Bytes outer(64 + 32);
  for (int i = 0; i < 64; ++i) outer[i] = pad[i] ^ 0x5c;
  std::copy(ih.begin(), ih.end(), outer.begin() + 64);
  return NestedHash(below, outer);
}

}  // namespace

// The match is exact and case matters. The name "auto" settles on AES-128-GCM without looking at
// the hardware, and an unknown name is an error, not a default.
Result<Security> ParseSecurity(std::string_view name) {
  if (name == "auto" || name == "aes-128-gcm") return Security::AES128GCM;
  if (name == "chacha20-poly1305") return Security::ChaCha20Poly1305;
  if (name == "none") return Security::None;
  if (name == "zero") return Security::Zero;
  if (name == "aes-128-cfb") return Security::AES128CFB;
  return Fail(Error("unknown security type: " + std::string(name)));
}

// Client and server each derive this key from the user id, so it never has to be sent. It is the
// root of the request header keys.
Key16 CmdKey(const utils::UUID& id) {
  return MD5Of({Span(id.data, 16), Text("c48619fe-8f02-49e0-b9e9-edf763e17e21")});
}

// The key argument is the message being hashed, while the path items serve as HMAC keys above the
// fixed root text. The last item is the outermost level, so their order changes the result.
Key32 KDF(Span key, std::initializer_list<Span> path) {
  std::vector<Span> keys;
  keys.push_back(Text("VMess AEAD KDF"));
  keys.insert(keys.end(), path.begin(), path.end());
  return NestedHash(keys, key);
}

Key16 KDF16(Span key, std::initializer_list<Span> path) {
  const Key32 k = KDF(key, path);
  Key16 out{};
  std::copy_n(k.begin(), 16, out.begin());
  return out;
}

// Builds one 16-byte block: eight bytes of time, four random bytes and the CRC of those twelve. It
// is then encrypted under a key of the user, and the CRC is how the server tells that it tried the
// right user.
Key16 SealEAuID(const Key16& cmd_key, std::int64_t unix_time, std::uint32_t random) {
  std::uint8_t plain[16];
  PutU64(plain, static_cast<std::uint64_t>(unix_time));
  for (int i = 0; i < 4; ++i) plain[8 + i] = static_cast<std::uint8_t>(random >> (24 - 8 * i));
  const std::uint32_t crc = CRC32(Span(plain, 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  const Key16 k = KDF16(cmd_key, {Text("AES Auth ID Encryption")});
  Key16 out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k.data(), nullptr);
  // Exactly one block goes through the single update, so padding is off and no final call follows.
  EVP_CIPHER_CTX_set_padding(c, 0);
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, plain, 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Arithmetic wraps at 32 bits. Empty input returns the start value 0x811c9dc5, which is what an
// empty AES-128-CFB chunk carries as its checksum.
std::uint32_t FNV1a32(Span data) {
  std::uint32_t h = 0x811c9dc5u;
  for (auto b : data) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

// --- SHAKE128 (Keccak-f[1600], rate 168) ---

namespace {
constexpr std::uint64_t kRC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Entry x + 5 * y is the rotation of the lane at column x and row y: column 1, row 1 reads entry
// 6, which is 44.
constexpr int kRot[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};
// A rotation by zero is handled apart because shifting a 64-bit value by 64 is undefined in C++,
// and the first entry of kRot is 0.
inline std::uint64_t Rol(std::uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }
// The state has 200 bytes, of which 32 are held back as the capacity of SHAKE128, leaving 168 to
// absorb or squeeze per permutation.
constexpr std::size_t kRate = 168;
}  // namespace

void Shake128::Permute() {
  auto& a = st_;
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5], d[5], b[25];
    // Column parities are taken from the whole state first, since the next steps change the lanes
    // they are computed from.
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rol(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    // Rotated lanes go to their new places in a second array, so that no lane is overwritten
    // before it has been read; the step after this also needs unmodified neighbours in the row.
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = Rol(a[x + 5 * y], kRot[x + 5 * y]);
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    a[0] ^= kRC[round];
  }
}

Shake128::Shake128(Span seed) {
  // Absorb (the seeds used here are shorter than one block), pad, then squeeze.
  std::uint8_t block[kRate] = {};
  std::size_t off = 0;
  // A seed of exactly 168 bytes is absorbed here and leaves an empty tail, so the padding below
  // then fills a block of its own.
  while (seed.size() - off >= kRate) {
    for (std::size_t i = 0; i < kRate; ++i) st_[i / 8] ^= std::uint64_t{seed[off + i]} << (8 * (i % 8));
    Permute();
    off += kRate;
  }
  std::memcpy(block, seed.data() + off, seed.size() - off);
  // 0x1F holds the SHAKE domain bits and the first padding bit, 0x80 the last one. Both are XORed
  // in so that they can share a byte: a tail of 167 bytes ends in 0x9F.
  block[seed.size() - off] ^= 0x1F;
  block[kRate - 1] ^= 0x80;
  for (std::size_t i = 0; i < kRate; ++i) st_[i / 8] ^= std::uint64_t{block[i]} << (8 * (i % 8));
  Permute();
  for (std::size_t i = 0; i < kRate; ++i) out_[i] = static_cast<std::uint8_t>(st_[i / 8] >> (8 * (i % 8)));
  pos_ = 0;
}

// Takes two stream bytes, the first as the high one. A block serves 84 draws before the next
// permutation. Both peers must make the same draws in the same order, as each call moves the
// stream on.
std::uint16_t Shake128::Next16() {
  std::uint8_t b[2];
  for (auto& x : b) {
    if (pos_ == kRate) {
      Permute();
      for (std::size_t i = 0; i < kRate; ++i) out_[i] = static_cast<std::uint8_t>(st_[i / 8] >> (8 * (i % 8)));
      pos_ = 0;
    }
    x = out_[pos_++];
  }
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// --- Body chunks ---

struct ChunkCodec::Impl {
  Security sec;
  std::uint8_t options;
  BodyKeys keys;
  std::unique_ptr<Aead> aead;
  std::unique_ptr<Aead> len_aead;
  std::optional<Shake128> shake;
  // Payloads and lengths are counted apart because they are sealed under different keys; each
  // sealed or opened item moves its own counter by one.
  std::uint16_t count = 0;
  std::uint16_t len_count = 0;

  // The first two bytes are the chunk number and the other ten are bytes 2 to 11 of the IV. Chunk
  // 1 thus starts with 00 01, and the first two IV bytes are not used.
  void Nonce(std::uint8_t out[12], std::uint16_t n) const {
    out[0] = static_cast<std::uint8_t>(n >> 8);
    out[1] = static_cast<std::uint8_t>(n);
    std::memcpy(out + 2, keys.iv.data() + 2, 10);
  }
  // An authenticated length takes the place of the mask even when both options are set.
  bool masking() const { return (options & kOptChunkMasking) && !(options & kOptAuthenticatedLength); }
  // Padding sizes come from the mask stream, so without masking there is no padding whatever the
  // option says.
  bool padding() const { return masking() && (options & kOptGlobalPadding); }
};

ChunkCodec::ChunkCodec(Security sec, std::uint8_t options, const BodyKeys& keys) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.sec = sec;
  m.options = options;
  m.keys = keys;
  if (sec == Security::AES128GCM) {
    m.aead = std::make_unique<Aead>(EVP_aes_128_gcm(), keys.key);
  } else if (sec == Security::ChaCha20Poly1305) {
    // ChaCha20 needs 32 key bytes and the session has 16: the first half is the MD5 of the key,
    // the second half the MD5 of that first half.
    const Key16 a = MD5Of({keys.key});
    const Key16 b = MD5Of({a});
    std::uint8_t k[32];
    std::memcpy(k, a.data(), 16);
    std::memcpy(k + 16, b.data(), 16);
    m.aead = std::make_unique<Aead>(EVP_chacha20_poly1305(), Span(k, 32));
  }
  // This picks how lengths are protected. An encrypted length has a key of its own derived from
  // the body key, and the mask stream is seeded with the IV; with neither option the length is
  // plain.
  if (options & kOptAuthenticatedLength) {
    const Key16 lk = KDF16(keys.key, {Text("auth_len")});
    m.len_aead = std::make_unique<Aead>(EVP_aes_128_gcm(), lk);
  } else if (options & kOptChunkMasking) {
    m.shake.emplace(keys.iv);
  }
}

ChunkCodec::~ChunkCodec() = default;

// An encrypted length is two bytes and a 16-byte tag. Readers must ask here how many bytes to
// fetch before OpenLength.
std::size_t ChunkCodec::LengthSize() const { return impl_->len_aead ? 2 + 16 : 2; }
std::size_t ChunkCodec::Overhead() const {
  if (impl_->aead) return 16;
  return impl_->sec == Security::AES128CFB ? 4 : 0;  // the FNV-1a of the payload
}

// Appends one chunk to out and keeps what is already there, so a header and several chunks can
// share a buffer. The length counts payload, overhead and padding: 100 bytes under AES-128-GCM
// with 10 of padding declare 126 and, with a masked length, append 128.
Result<void> ChunkCodec::Seal(Span payload, Bytes& out) {
  auto& m = *impl_;
  if (payload.size() > kMaxChunkPayload) return Fail(ErrChunkTooLarge);
  // The padding size, 0 to 63, is drawn before the length mask, and OpenLength draws in the same
  // order. Swapping the two on one side would garble every later length.
  const std::size_t pad = m.padding() ? m.shake->Next16() % 64 : 0;
  const std::size_t sealed = payload.size() + Overhead();
  const std::size_t total = sealed + pad;
  const std::size_t at = out.size();
  out.resize(at + LengthSize() + total);
  // The pointer is taken after the resize, which may move the buffer.
  std::uint8_t* p = out.data() + at;
  if (m.len_aead) {
    // The encrypted length leaves out the 16-byte payload tag: 100 bytes of payload make a total
    // of 116 and a field of 100. OpenLength adds the 16 back.
    std::uint8_t plain[2] = {static_cast<std::uint8_t>((total - 16) >> 8), static_cast<std::uint8_t>(total - 16)};
    std::uint8_t nonce[12];
    m.Nonce(nonce, m.len_count++);
    m.len_aead->Seal(p, Span(nonce, 12), Span(plain, 2), {});
  } else {
    const std::uint16_t v = static_cast<std::uint16_t>(total) ^ (m.shake ? m.shake->Next16() : 0);
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  p += LengthSize();
  if (m.aead) {
    std::uint8_t nonce[12];
    m.Nonce(nonce, m.count++);
    m.aead->Seal(p, Span(nonce, 12), payload, {});
  } else if (m.sec == Security::AES128CFB) {
    const std::uint32_t h = FNV1a32(payload);
    // The checksum goes ahead of the payload, high byte first. The CFB encryption itself is not
    // done here but by BodyStream over the whole stream.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    if (!payload.empty()) std::memcpy(p + 4, payload.data(), payload.size());
  } else if (!payload.empty()) {
    std::memcpy(p, payload.data(), payload.size());
  }
  if (pad > 0) Random(std::span(p + sealed, pad));
  return {};
}

// Decodes one length field and says how many sealed and padding bytes follow. It moves the mask
// stream or the length counter, so it may run just once per chunk.
Result<ChunkCodec::Frame> ChunkCodec::OpenLength(Span field) {
  auto& m = *impl_;
  // A field of the wrong size fails before any draw or count, leaving the codec state untouched.
  if (field.size() != LengthSize()) return Fail(ErrChunkTooLarge);
  const std::size_t pad = m.padding() ? m.shake->Next16() % 64 : 0;
  std::size_t total = 0;
  if (m.len_aead) {
    std::uint8_t plain[2];
    std::uint8_t nonce[12];
    m.Nonce(nonce, m.len_count++);
    if (!m.len_aead->Open(plain, Span(nonce, 12), field, {})) return Fail(ErrOpen);
    total = ((std::size_t{plain[0]} << 8) | plain[1]) + 16;
  } else {
    const std::uint16_t v = static_cast<std::uint16_t>((field[0] << 8) | field[1]) ^ (m.shake ? m.shake->Next16() : 0);
    total = v;
  }
  // The first test keeps the subtraction from wrapping below zero and the second bounds what the
  // caller buffers. A total equal to padding plus overhead passes: it is the empty chunk that ends
  // a stream.
  if (total < pad + Overhead() || total - pad > kMaxChunkPayload + Overhead()) return Fail(ErrChunkTooLarge);
  return Frame{total - pad, pad};
}

// Opens in place and returns the payload size, with the payload at the start of sealed. The span
// must not include the padding.
Result<std::size_t> ChunkCodec::Open(std::span<std::uint8_t> sealed) {
  auto& m = *impl_;
  if (m.sec == Security::AES128CFB) {
    if (sealed.size() < 4) return Fail(ErrOpen);
    const std::uint32_t h = (std::uint32_t{sealed[0]} << 24) | (std::uint32_t{sealed[1]} << 16) |
                            (std::uint32_t{sealed[2]} << 8) | sealed[3];
    const auto payload = sealed.subspan(4);
    if (FNV1a32(payload) != h) return Fail(ErrOpen);
    // The payload shifts forward by the four checksum bytes onto itself, so the ranges overlap and
    // memcpy would not do.
    std::memmove(sealed.data(), payload.data(), payload.size());
    return payload.size();
  }
  // Without a cipher the chunk is the payload as it stands, with nothing to verify.
  if (!m.aead) return sealed.size();
  std::uint8_t nonce[12];
  m.Nonce(nonce, m.count++);
  if (!m.aead->Open(sealed.data(), Span(nonce, 12), sealed, {})) return Fail(ErrOpen);
  return sealed.size() - 16;
}

// --- Client ---

BodyKeys ResponseKeys(const BodyKeys& req, bool aead) {
  BodyKeys r{};
  if (aead) {
    const Key32 k = SHA256Of(req.key), v = SHA256Of(req.iv);
    std::copy_n(k.begin(), 16, r.key.begin());
    std::copy_n(v.begin(), 16, r.iv.begin());
  } else {
    r.key = MD5Of({req.key});
    r.iv = MD5Of({req.iv});
  }
  return r;
}

Result<ClientPtr> Client::New(std::string_view uuid, std::string_view security, int alter_id, ClientOptions opts) {
  // The security name is checked before the id, so with both wrong the caller sees the error about
  // the security.
  auto sec = ParseSecurity(security);
  if (!sec) return Fail(sec.error());
  auto id = utils::UUIDMap(uuid);
  if (!id) return Fail(id.error());
  auto c = std::make_shared<Client>();
  c->id_ = *id;
  c->cmd_key_ = CmdKey(*id);
  c->sec_ = *sec;
  // A negative count is taken as zero.
  c->alter_id_ = alter_id < 0 ? 0 : alter_id;
  c->opts_ = std::move(opts);
  return ClientPtr(std::move(c));
}

// Draws 33 random bytes at once: 16 for the IV, 16 for the key and one authentication byte that
// the response header must echo.
Session Client::NewSession() const {
  Session s{};
  std::uint8_t r[33];
  Random(r);
  std::copy_n(r, 16, s.request.iv.begin());
  std::copy_n(r + 16, 16, s.request.key.begin());
  s.auth = r[32];
  // This has to follow the two copies above, since the response keys are derived from the request
  // key and IV.
  s.response = ResponseKeys(s.request, aead());
  s.security = sec_;
  if (sec_ == Security::Zero) {
    // No chunking at all: the peer knows this as "none" without the chunk stream.
    s.security = Security::None;
    s.options = 0;
  } else if (sec_ == Security::AES128CFB) {
    // Chunks without masking, as the peer's own client sends them.
    s.options = kOptChunkStream;
  } else {
    s.options = kOptChunkStream | kOptChunkMasking;
    // Security "none" keeps chunks and masking but gets neither an authenticated length nor
    // padding, even if the options ask for them.
    const bool aead_sec = sec_ == Security::AES128GCM || sec_ == Security::ChaCha20Poly1305;
    if (aead_sec && opts_.authenticated_length) s.options |= kOptAuthenticatedLength;
    // The peer pads only through the masking stream, which an authenticated length replaces.
    else if (aead_sec && opts_.global_padding) s.options |= kOptGlobalPadding;
  }
  return s;
}

namespace {

// Writes the port, a type byte and the address. The host is tried as IPv4, then as IPv6, and
// otherwise goes as a name, with no lookup here. On failure the port is already in b, so the
// caller must drop the buffer.
Result<void> PutAddress(Bytes& b, const Destination& d) {
  std::uint8_t a[16];
  // Brackets around an IPv6 literal are stripped, "[::1]" becoming "::1", because inet_pton does
  // not accept them.
  const std::string host = d.host.size() > 2 && d.host.front() == '[' && d.host.back() == ']'
                               ? d.host.substr(1, d.host.size() - 2)
                               : d.host;
  PutU16(b, d.port);
  if (inet_pton(AF_INET, host.c_str(), a) == 1) {
    b.push_back(0x01);
    b.insert(b.end(), a, a + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), a) == 1) {
    b.push_back(0x03);
    b.insert(b.end(), a, a + 16);
  } else {
    // The name is preceded by a single length byte, hence the limit of 255.
    if (host.empty() || host.size() > 255) return Fail(Error("vmess: invalid destination host: " + host));
    b.push_back(0x02);
    b.push_back(static_cast<std::uint8_t>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
  }
  return {};
}

}  // namespace

// Collects the time and the random values and leaves the encoding to EncodeRequestAt, which takes
// them as arguments so that they can be fixed by a caller. A clock given in the options replaces
// the system one.
Result<Bytes> Client::EncodeRequest(const Session& s, const Destination& dst) const {
  const std::int64_t now = opts_.now ? opts_.now()
                                     : std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
  std::uint8_t nonce[8];
  std::uint8_t r[5];
  Random(nonce);
  Random(r);
  std::uint32_t rnd = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
  // For a legacy header the fifth random byte shifts this time: modulo 61 it gives 0 to 60, and
  // less 30 it gives -30 to 30.
  std::int64_t t = now;
  // The legacy header's time wanders within ±30 s as the peer expects.
  if (!aead()) t += static_cast<std::int64_t>(r[4] % 61) - 30;
  return EncodeRequestAt(s, dst, t, std::span<const std::uint8_t, 8>(nonce), rnd);
}

// Builds the plain header, which is 38 fixed bytes, the address unless the command is mux, the
// padding and a checksum, then seals it in AEAD or legacy form. ParseHeader reads the same
// offsets, so a change here needs one there.
Result<Bytes> Client::EncodeRequestAt(const Session& s, const Destination& dst, std::int64_t unix_time,
                                      std::span<const std::uint8_t, 8> nonce, std::uint32_t eauid_random) const {
  Bytes h;
  h.reserve(64 + dst.host.size());
  h.push_back(1);
  h.insert(h.end(), s.request.iv.begin(), s.request.iv.end());
  h.insert(h.end(), s.request.key.begin(), s.request.key.end());
  h.push_back(s.auth);
  h.push_back(s.options);
  // The low four bits of the random value give 0 to 15 padding bytes. The count shares a byte with
  // the security: padding 5 and security 3 make 0x53.
  const std::uint8_t pad = static_cast<std::uint8_t>(eauid_random & 0x0F);
  h.push_back(static_cast<std::uint8_t>((pad << 4) | static_cast<std::uint8_t>(s.security)));
  // ParseHeader does not look at this byte, but it keeps the command at offset 37.
  h.push_back(0);
  h.push_back(dst.command);
  if (dst.command != kCommandMux)
    if (auto a = PutAddress(h, dst); !a) return Fail(a.error());
  const std::size_t at = h.size();
  h.resize(at + pad);
  Random(std::span(h.data() + at, pad));
  // The checksum covers everything before it, padding included. It is computed before PutU32
  // appends, so it does not cover itself.
  PutU32(h, FNV1a32(h));

  Bytes out;
  if (aead()) {
    // The encrypted id enters the key derivation and is also the additional data of both seals, so
    // neither the length nor the header can be moved behind another id.
    const Key16 eauid = SealEAuID(cmd_key_, unix_time, eauid_random);
    const Span n(nonce.data(), 8);
    const Key16 len_key = KDF16(cmd_key_, {Text("VMess Header AEAD Key_Length"), eauid, n});
    const Key32 len_iv = KDF(cmd_key_, {Text("VMess Header AEAD Nonce_Length"), eauid, n});
    const Key16 hdr_key = KDF16(cmd_key_, {Text("VMess Header AEAD Key"), eauid, n});
    const Key32 hdr_iv = KDF(cmd_key_, {Text("VMess Header AEAD Nonce"), eauid, n});
    // The parts are the id, the sealed length with its tag, the nonce, the header and its tag,
    // which puts the nonce at offset 34 and the header at 42. An IPv4 request without padding has
    // a 49-byte header and takes 107 bytes in all.
    out.resize(16 + 18 + 8 + h.size() + 16);
    std::copy(eauid.begin(), eauid.end(), out.begin());
    // This is the size of the plain header; the reader adds 16 for the tag.
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(h.size() >> 8), static_cast<std::uint8_t>(h.size())};
    Aead(EVP_aes_128_gcm(), len_key).Seal(out.data() + 16, Span(len_iv.data(), 12), Span(len, 2), eauid);
    std::copy_n(nonce.data(), 8, out.begin() + 34);
    Aead(EVP_aes_128_gcm(), hdr_key).Seal(out.data() + 42, Span(hdr_iv.data(), 12), h, eauid);
  } else {
    std::uint8_t t[8];
    PutU64(t, static_cast<std::uint64_t>(unix_time));
    out.resize(16 + h.size());
    unsigned len = 0;
    // The first 16 bytes are an HMAC of the time keyed with the user id. The server finds both
    // user and time by looking this value up, and needs the time to rebuild the IV below.
    HMAC(EVP_md5(), id_.data, 16, t, 8, out.data(), &len);
    const Key16 iv = MD5Of({Span(t, 8), Span(t, 8), Span(t, 8), Span(t, 8)});
    std::copy(h.begin(), h.end(), out.begin() + 16);
    CFB(cmd_key_, iv, true).Apply(out.data() + 16, h.size());
  }
  return out;
}

// The plain header is the authentication byte, an option, a command and a command length of zero.
// A nonzero declared_length replaces the true size in the length field alone, so a caller can make
// the two disagree; zero declares the real 4 bytes.
Bytes SealResponseHeader(const Session& s, bool aead, std::uint8_t auth, std::uint16_t declared_length) {
  Bytes h{auth, 0, 0, 0};
  Bytes out;
  if (aead) {
    const Key16 lk = KDF16(s.response.key, {Text("AEAD Resp Header Len Key")});
    const Key32 li = KDF(s.response.iv, {Text("AEAD Resp Header Len IV")});
    const Key16 hk = KDF16(s.response.key, {Text("AEAD Resp Header Key")});
    const Key32 hi = KDF(s.response.iv, {Text("AEAD Resp Header IV")});
    const std::uint16_t n = declared_length ? declared_length : static_cast<std::uint16_t>(h.size());
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    // 18 bytes of sealed length, the 4-byte header and its 16-byte tag come to 38 bytes.
    out.resize(18 + h.size() + 16);
    Aead(EVP_aes_128_gcm(), lk).Seal(out.data(), Span(li.data(), 12), Span(len, 2), {});
    Aead(EVP_aes_128_gcm(), hk).Seal(out.data() + 18, Span(hi.data(), 12), h, {});
  } else {
    out = h;
    CFB(s.response.key, s.response.iv, true).Apply(out.data(), out.size());
  }
  return out;
}

// --- The client stream ---

namespace {


// Sealed bytes gathered before one write to the connection.
constexpr std::size_t kWriteBatch = 4 * kMaxChunkPayload;
// Bytes read from the connection at once.
constexpr std::size_t kReadAhead = 4 * kMaxChunkPayload;
// The payload of one written chunk, room left for the padding.
constexpr std::size_t kWriteChunk = kMaxChunkPayload - 64;

// The body of one request, either side: the client writes request chunks
// after its header and reads the response; the server reads request chunks
// and writes the response header ahead of its first chunk.
class BodyStream final : public common::buf::ConnWrapper, public net::HalfCloser {
 public:
  enum class Side { kClient, kServer };

  BodyStream(net::ConnPtr inner, Session s, Bytes header, bool aead, Side side = Side::kClient,
             bool datagrams = false)
      : ConnWrapper(std::move(inner)), s_(s), header_(std::move(header)), aead_(aead), side_(side),
        datagrams_(datagrams) {
    // What the client writes with the request keys the server must read with them, so the two
    // directions swap keys with the side.
    const bool server = side_ == Side::kServer;
    const BodyKeys& out = server ? s_.response : s_.request;
    const BodyKeys& in = server ? s_.request : s_.response;
    // Without the chunk stream option both codecs stay null, and Read and Write take that as the
    // sign to pass bytes through unframed.
    if (s_.options & kOptChunkStream) {
      enc_ = std::make_unique<ChunkCodec>(s_.security, s_.options, out);
      dec_ = std::make_unique<ChunkCodec>(s_.security, s_.options, in);
    }
    if (!server) {
      // The legacy security runs the whole request body through AES-128-CFB.
      if (s_.security == Security::AES128CFB) wcfb_ = std::make_unique<CFB>(out.key, out.iv, true);
      return;
    }
    // A server has no response header to wait for, so its reads start with the request chunks.
    response_read_ = true;
    if (s_.security == Security::AES128CFB) rcfb_ = std::make_unique<CFB>(in.key, in.iv, false);
    // The legacy response header starts the response's CFB stream, which the
    // legacy security's body goes on with; after the AEAD header the body's
    // stream starts afresh.
    if (aead_) {
      header_ = SealResponseHeader(s_, true, s_.auth, 0);
      if (s_.security == Security::AES128CFB) wcfb_ = std::make_unique<CFB>(out.key, out.iv, true);
    } else {
      header_ = {s_.auth, 0, 0, 0};
      // The legacy response header is encrypted whatever the body security is, so the cipher is
      // made for it in any case and dropped below when the body does not go on with it.
      wcfb_ = std::make_unique<CFB>(out.key, out.iv, true);
      wcfb_->Apply(header_.data(), header_.size());
      if (s_.security != Security::AES128CFB) wcfb_.reset();
    }
  }

  // Sends the header by itself. The flag is set before the write is awaited, so a later Write does
  // not send the header again.
  Task<Result<void>> SendHeader() {
    Bytes b = std::move(header_);
    header_sent_ = true;
    co_return co_await WriteAll(b);
  }

  // Gathers the pending header and sealed chunks in wbuf_ and sends them in batches. The returned
  // count is payload bytes only, or an error if any part of the send failed.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    const auto* data = reinterpret_cast<const std::uint8_t*>(from.data());
    // Clearing first drops whatever a failed write left behind, and it leaves header_ empty after
    // the swap.
    wbuf_.clear();
    if (!header_sent_) {
      wbuf_.swap(header_);  // the header goes first, in the same write
      header_sent_ = true;
    }
    if (!enc_) {
      // No chunks: the bytes go as they are.
      if (wbuf_.empty()) {
        const std::span<const std::uint8_t> bytes(data, from.size());
        if (auto r = co_await WriteAll(bytes); !r) co_return Fail(r.error());
        co_return from.size();
      }
      wbuf_.insert(wbuf_.end(), data, data + from.size());
      if (auto r = co_await WriteAll(wbuf_); !r) co_return Fail(r.error());
      co_return from.size();
    }
    // An empty write would end the stream: only a pending header goes. A
    // datagram is one chunk: one too large for a chunk is dropped, as a
    // network drops what it cannot carry, in place of going on cut in two.
    std::size_t body_at = wbuf_.size();
    // Starting at the end skips the datagram while still reporting it as written; a header that is
    // waiting goes out all the same.
    std::size_t off = datagrams_ && from.size() > kWriteChunk ? from.size() : 0;
    // The second condition lets the loop run once for an empty write with a header pending, and
    // keeps it going until the last batch has been sent.
    while (off < from.size() || !wbuf_.empty()) {
      if (off < from.size()) {
        const std::size_t n = std::min(from.size() - off, kWriteChunk);
        if (auto r = enc_->Seal(std::span(data + off, n), wbuf_); !r) co_return Fail(r.error());
        off += n;
      }
      // A few chunks per write to the connection, in one buffer that is kept.
      if (off == from.size() || wbuf_.size() >= kWriteBatch) {
        // Encryption starts at body_at because the header in front is already in its final form.
        // Once the first batch is out the buffer holds chunks alone, so the offset drops to zero.
        if (wcfb_) wcfb_->Apply(wbuf_.data() + body_at, wbuf_.size() - body_at);
        if (auto r = co_await WriteAll(wbuf_); !r) co_return Fail(r.error());
        wbuf_.clear();
        body_at = 0;
      }
    }
    co_return from.size();
  }

  // Serves leftover payload first, then reads the response header once, then opens chunks. The
  // order matters because fetching more bytes moves the buffer in which the leftovers lie.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (into.empty()) co_return 0;
    if (pending_ < pending_end_) co_return TakePending(into);
    if (!response_read_) {
      if (auto r = co_await ReadResponse(); !r) co_return Fail(r.error());
      response_read_ = true;
    }
    if (!dec_) {
      // No chunks: what was read ahead, then the connection.
      if (rpos_ < rend_) {
        const std::size_t n = std::min(into.size(), rend_ - rpos_);
        std::memcpy(into.data(), rbuf_.data() + rpos_, n);
        rpos_ += n;
        co_return n;
      }
      co_return co_await inner().Read(into);
    }
    if (eof_) co_return Fail(net::ErrEof);
    // The first chunk may wait for the connection; more follow in the same
    // read while they are whole in the buffer (the peer sends small chunks).
    std::size_t got = 0;
    while (got < into.size() && !eof_) {
      // Waiting is allowed only while nothing has been delivered, so a read that already has data
      // does not block for more.
      auto n = co_await NextChunk(got == 0);
      if (!n) co_return Fail(n.error());
      // No value means that the next chunk is not yet whole; what has been gathered is returned.
      if (!*n) break;
      // An empty chunk marks the end of the stream. Payload gathered before it is still returned,
      // and the next read reports the end.
      if (**n == 0) {
        eof_ = true;
        break;
      }
      pending_ = payload_at_;
      pending_end_ = payload_at_ + **n;
      got += TakePending(into.subspan(got));
      if (datagrams_) break;  // one datagram per chunk
    }
    if (got == 0) co_return Fail(net::ErrEof);
    co_return got;
  }

  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

  Result<void> CloseWrite() override {
    // The first layer below that can half-close (a WebSocket under a
    // deadline connection, say), as the relay would find it.
    if (auto* hc = net::FindCapability<net::HalfCloser>(&inner())) return hc->CloseWrite();
    return inner().Close();
  }


 private:
  // The connection may accept fewer bytes than offered, so the rest is offered again until all
  // have gone or a write fails.
  Task<Result<void>> WriteAll(std::span<const std::uint8_t> b) {
    std::size_t off = 0;
    while (off < b.size()) {
      auto n = co_await inner().Write(std::as_bytes(std::span(b.data() + off, b.size() - off)));
      if (!n) co_return Fail(n.error());
      off += *n;
    }
    co_return Result<void>{};
  }

  // Copies what fits and leaves the rest for the next read: 100 pending bytes read into room for
  // 60 give 60 now and 40 later.
  std::size_t TakePending(std::span<std::byte> into) {
    const std::size_t n = std::min(into.size(), pending_end_ - pending_);
    if (n > 0) std::memcpy(into.data(), rbuf_.data() + pending_, n);
    pending_ += n;
    return n;
  }

  // At least `n` bytes (bounded by the caller) ahead in the buffer, reading
  // as much as the connection has. Moves what is ahead to the front, so no
  // payload may still be pending.
  Task<Result<void>> Need(std::size_t n) {
    if (rend_ - rpos_ >= n) co_return Result<void>{};
    // The buffer may still be unallocated (memmove takes no null pointer).
    if (rend_ > rpos_) std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
    pending_ = pending_end_ = 0;
    // Growing keeps the bytes already read ahead but may move them, so pointers from Consume do
    // not survive a call to Need.
    if (rbuf_.size() < std::max(n, kReadAhead)) rbuf_.resize(std::max(n, kReadAhead));
    while (rend_ < n) {
      // The whole free part of the buffer is offered, not just the missing bytes, so that one read
      // can bring in several small chunks.
      auto r = co_await inner().Read(std::as_writable_bytes(std::span(rbuf_.data() + rend_, rbuf_.size() - rend_)));
      // An end with nothing buffered is a normal end of stream; one that cuts off part of the
      // wanted bytes is reported as unexpected.
      if (!r) co_return Fail(rend_ > 0 && r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
      rend_ += *r;
    }
    co_return Result<void>{};
  }

  // `n` bytes from the buffer (after `Need`), through the response stream
  // cipher of the legacy security when there is one.
  std::uint8_t* Consume(std::size_t n) {
    // The bytes are decrypted where they lie as they are consumed, so none may be consumed twice.
    // The pointer is good until the next Need.
    std::uint8_t* p = rbuf_.data() + rpos_;
    rpos_ += n;
    if (rcfb_) rcfb_->Apply(p, n);
    return p;
  }

  // The payload size of the next chunk, its bytes at `payload_at_`; none
  // when `wait` is false and the chunk is not whole in the buffer yet.
  Task<Result<std::optional<std::size_t>>> NextChunk(bool wait) {
    // Works in two steps, length and body, and may stop after the first. Callers must have taken
    // all pending payload, because Need can move the buffer.
    const std::size_t ls = dec_->LengthSize();
    // Decoding a length moves the cipher and the mask stream, so the result is kept in frame_ and
    // not decoded again when a read gives up waiting for the body.
    if (!frame_) {
      if (!wait && rend_ - rpos_ < ls) co_return std::optional<std::size_t>{};
      if (auto r = co_await Need(ls); !r) co_return Fail(r.error());
      auto frame = dec_->OpenLength(std::span(Consume(ls), ls));
      if (!frame) co_return Fail(frame.error());
      frame_ = *frame;
    }
    // Checked against the chunk limit above, so this is bounded.
    const std::size_t total = frame_->sealed + frame_->padding;
    if (!wait && rend_ - rpos_ < total) co_return std::optional<std::size_t>{};
    if (auto r = co_await Need(total); !r) {
      // Once a length has been read its chunk is owed, so an end here is a truncation even when no
      // byte of the chunk has arrived.
      co_return Fail(r.error().Is(net::ErrEof) ? net::ErrUnexpectedEOF : r.error());
    }
    // The position is noted after Need, which may shift the buffer, and before Consume, which
    // moves past the chunk.
    payload_at_ = rpos_;
    // Padding is consumed with the payload so that the stream position and the CFB state pass over
    // it, but only the sealed part is given to Open.
    std::uint8_t* p = Consume(total);
    auto n = dec_->Open(std::span(p, frame_->sealed));
    frame_.reset();
    if (!n) co_return Fail(n.error());
    co_return std::optional<std::size_t>(*n);
  }

  // Checks that the response belongs to this request and sets the CFB cipher the body needs. Bytes
  // read beyond the header stay in the buffer for the chunks.
  Task<Result<void>> ReadResponse() {
    std::uint8_t head[4];
    if (aead_) {
      // Two length bytes and their 16-byte tag.
      if (auto r = co_await Need(18); !r) co_return Fail(r.error());
      const Key16 lk = KDF16(s_.response.key, {Text("AEAD Resp Header Len Key")});
      const Key32 li = KDF(s_.response.iv, {Text("AEAD Resp Header Len IV")});
      std::uint8_t len[2];
      if (!Aead(EVP_aes_128_gcm(), lk).Open(len, Span(li.data(), 12), Span(Consume(18), 18), {})) co_return Fail(ErrOpen);
      const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
      // Four fixed bytes and at most 255 bytes of command fit a header; anything else is refused
      // before that much is awaited.
      if (n < 4 || n > 4 + 255) co_return Fail(ErrHeaderLength);
      if (auto r = co_await Need(n + 16); !r) co_return Fail(r.error());
      const Key16 hk = KDF16(s_.response.key, {Text("AEAD Resp Header Key")});
      const Key32 hi = KDF(s_.response.iv, {Text("AEAD Resp Header IV")});
      std::uint8_t* h = Consume(n + 16);
      if (!Aead(EVP_aes_128_gcm(), hk).Open(h, Span(hi.data(), 12), Span(h, n + 16), {})) co_return Fail(ErrOpen);
      std::memcpy(head, h, 4);
      // The command bytes must fill the header exactly: a command length of 3 requires a header of
      // 7.
      if (4 + std::size_t{head[3]} != n) co_return Fail(ErrHeaderLength);
    } else {
      // The cipher must be in place before the first Consume, which then decrypts the header as it
      // is taken.
      rcfb_ = std::make_unique<CFB>(s_.response.key, s_.response.iv, false);
      if (auto r = co_await Need(4); !r) co_return Fail(r.error());
      std::memcpy(head, Consume(4), 4);
      // Checked before the length byte is used, because with the wrong keys that byte is noise and
      // could make the read wait for data that does not come.
      if (head[0] != s_.auth) co_return Fail(ErrResponseAuth);
      if (head[3] > 0) {
        if (auto r = co_await Need(head[3]); !r) co_return Fail(r.error());
        (void)Consume(head[3]);  // a command (dynamic port) a modern client ignores
      }
    }
    if (head[0] != s_.auth) co_return Fail(ErrResponseAuth);
    // The legacy security's response body is AES-128-CFB too: after the
    // legacy header the same stream goes on, after the AEAD one a new stream
    // starts with the response key and IV.
    if (s_.security != Security::AES128CFB) {
      // The body of the other securities is not CFB encrypted, so later calls to Consume must
      // leave the bytes alone.
      rcfb_.reset();
    } else if (aead_) {
      rcfb_ = std::make_unique<CFB>(s_.response.key, s_.response.iv, false);
    }
    co_return Result<void>{};
  }

  Session s_;
  Bytes header_;
  bool aead_;
  Side side_;
  bool datagrams_;
  bool header_sent_ = false;
  bool response_read_ = false;
  bool eof_ = false;
  std::unique_ptr<ChunkCodec> enc_, dec_;
  std::unique_ptr<CFB> wcfb_, rcfb_;
  Bytes wbuf_;  // sealed chunks on their way out
  Bytes rbuf_;  // bytes read ahead: [rpos_, rend_) not consumed yet
  std::size_t rpos_ = 0, rend_ = 0;
  std::optional<ChunkCodec::Frame> frame_;  // a length read whose chunk has not come whole
  std::size_t payload_at_ = 0;
  std::size_t pending_ = 0, pending_end_ = 0;  // opened payload in `rbuf_` not handed out yet
};

}  // namespace

Task<Result<net::ConnPtr>> Client::StreamConn(net::ConnPtr conn, Destination dst, bool early) const {
  // Each stream gets keys of its own; the server refuses a legacy request whose key and IV it has
  // seen.
  const Session s = NewSession();
  co_return co_await StreamConnWith(std::move(conn), s, std::move(dst), early);
}

Task<Result<net::ConnPtr>> Client::StreamConnWith(net::ConnPtr conn, Session s, Destination dst, bool early) const {
  auto header = EncodeRequest(s, dst);
  if (!header) co_return Fail(header.error());
  // A UDP request's response comes one datagram per chunk: a read must not
  // join the chunks that are already whole in the buffer.
  auto c = std::make_unique<BodyStream>(std::move(conn), s, std::move(*header), aead(), BodyStream::Side::kClient,
                                        dst.command == kCommandUDP);
  // With early set the header stays in the stream and leaves with the first Write, saving a
  // separate packet. Until that write the server has received no request.
  if (!early) {
    if (auto r = co_await c->SendHeader(); !r) co_return Fail(r.error());
  }
  co_return net::ConnPtr(std::move(c));
}


// --- Server ---

std::vector<utils::UUID> AlterIDs(const utils::UUID& id, int count) {
  // Each id is the MD5 of the one before it and a fixed text, so both peers get the same list from
  // the main id. The main id itself is not in the list, and a count of zero gives an empty one.
  std::vector<utils::UUID> out;
  utils::UUID prev = id;
  for (int i = 0; i < count; ++i) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_md5(), nullptr);
    EVP_DigestUpdate(c, prev.data, 16);
    EVP_DigestUpdate(c, "16167dc8-16b6-4e6d-b8bb-65dd68113a81", 36);
    utils::UUID next{};
    for (;;) {
      // The sum so far, with the hash going on should it equal the last id.
      EVP_MD_CTX* d = EVP_MD_CTX_new();
      // Finishing a digest ends its context, so a copy is finished and the original stays open for
      // more input.
      EVP_MD_CTX_copy_ex(d, c);
      EVP_DigestFinal_ex(d, next.data, nullptr);
      EVP_MD_CTX_free(d);
      if (next != prev) break;
      EVP_DigestUpdate(c, "533eff8a-4113-4b10-b5ce-0f5d76b98cd2", 36);
    }
    EVP_MD_CTX_free(c);
    out.push_back(next);
    prev = next;
  }
  return out;
}

std::optional<std::size_t> AddressSize(std::span<const std::uint8_t> h, std::size_t& need) {
  // The answer has three forms: no value means that the size is not known until need bytes are
  // there, zero means an unknown address type, and anything else is the full size. The first three
  // bytes are the port and the type.
  need = 3;
  if (h.size() < 3) return std::nullopt;
  switch (h[2]) {
    case 0x01: return 3 + 4;
    case 0x03: return 3 + 16;
    case 0x02:
      // A name also needs its length byte: a 3-letter name takes 4 + 3 = 7 bytes.
      need = 4;
      if (h.size() < 4) return std::nullopt;
      return 4 + std::size_t{h[3]};
    default: return 0;
  }
}

Result<PortAddress> ParseAddress(std::span<const std::uint8_t> h) {
  std::size_t need = 0;
  auto n = AddressSize(h, need);
  // Input that ends before the address does is refused here, so the reads below stay in range.
  // Bytes after the address are ignored, as ParseHeader passes the rest of its header along.
  if (!n || h.size() < *n) return Fail(ErrHeaderCheck);
  if (*n == 0) return Fail(Errorf("unknown address type: {}", h[2]));
  PortAddress out;
  out.port = static_cast<std::uint16_t>((h[0] << 8) | h[1]);
  const std::uint8_t* a = h.data() + 3;
  char text[INET6_ADDRSTRLEN] = {};
  if (h[2] == 0x01) {
    inet_ntop(AF_INET, a, text, sizeof text);
    out.host = text;
  } else if (h[2] == 0x03) {
    inet_ntop(AF_INET6, a, text, sizeof text);
    out.host = text;
  } else {
    out.host.assign(reinterpret_cast<const char*>(a + 1), h[3]);
    // A name of length zero is well formed in size but gives no host to connect to.
    if (out.host.empty()) return Fail(ErrHeaderCheck);
  }
  return out;
}

// Reads no byte beyond the address, since what follows belongs to someone else. A name takes reads
// of 3, 1 and then its length; an unknown type stops after 3 and is reported by ParseAddress.
Task<Result<PortAddress>> ReadAddress(net::Conn& r) {
  Bytes h;
  std::size_t need = 0;
  std::optional<std::size_t> n;
  while (!(n = AddressSize(h, need))) {
    const std::size_t at = h.size();
    h.resize(need);
    if (auto ok = co_await net::ReadFull(r, std::as_writable_bytes(std::span(h).subspan(at))); !ok)
      co_return Fail(ok.error());
  }
  if (*n > h.size()) {
    const std::size_t at = h.size();
    h.resize(*n);
    if (auto ok = co_await net::ReadFull(r, std::as_writable_bytes(std::span(h).subspan(at))); !ok)
      co_return Fail(ok.error());
  }
  co_return ParseAddress(h);
}

namespace {

// How often the legacy hashes and the seen sets follow the clock.
constexpr std::int64_t kRenewEvery = 10;
// Longest plain request header (a 255-byte name and 15 padding bytes fit).
constexpr std::size_t kMaxHeader = 1024;

std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Any 16 bytes decrypt to something under any key, so true does not mean that the user was found;
// the caller must check the CRC and the time.
bool OpenEAuID(const Key16& key, const std::uint8_t in[16], std::uint8_t out[16]) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1;
  // With padding on, the decryption would hold back its last block and n would come out as 0.
  EVP_CIPHER_CTX_set_padding(c, 0);
  ok = ok && EVP_DecryptUpdate(c, out, &n, in, 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Parses a whole plain header into `r` (keys, security, destination).
Result<void> ParseHeader(std::span<const std::uint8_t> h, Request& r) {
  // 38 fixed bytes and the 4-byte checksum are the least a header can have. The offsets below rely
  // on this check.
  if (h.size() < 38 + 4 || h[0] != 1) return Fail(ErrHeaderCheck);
  Session& s = r.session;
  std::copy_n(h.begin() + 1, 16, s.request.iv.begin());
  std::copy_n(h.begin() + 17, 16, s.request.key.begin());
  s.auth = h[33];
  s.options = h[34];
  const std::uint8_t pad = h[35] >> 4;
  switch (h[35] & 0x0F) {
    case 0x01: s.security = Security::AES128CFB; break;
    case 0x03: s.security = Security::AES128GCM; break;
    case 0x04: s.security = Security::ChaCha20Poly1305; break;
    case 0x05:
    // Both values mean a body without encryption. Whether it comes in chunks is told by the
    // options byte.
    case 0x06: s.security = Security::None; break;
    default: return Fail(ErrHeaderCheck);
  }
  r.command = h[37];
  std::size_t at = 38;
  // A mux header goes straight from the command to the padding, with no port or address.
  if (r.command != kCommandMux) {
    if (r.command != kCommandTCP && r.command != kCommandUDP) return Fail(ErrHeaderCheck);
    std::size_t need = 0;
    auto n = AddressSize(h.subspan(at), need);
    if (!n || *n == 0 || h.size() < at + *n) return Fail(ErrHeaderCheck);
    auto a = ParseAddress(h.subspan(at));
    if (!a) return Fail(a.error());
    r.host = std::move(a->host);
    r.port = a->port;
    at += *n;
  }
  at += pad;
  // The size must match to the byte, which also keeps the four checksum reads below inside the
  // header.
  if (h.size() != at + 4) return Fail(ErrHeaderCheck);
  const std::uint32_t want = (std::uint32_t{h[at]} << 24) | (std::uint32_t{h[at + 1]} << 16) |
                             (std::uint32_t{h[at + 2]} << 8) | h[at + 3];
  if (FNV1a32(h.first(at)) != want) return Fail(ErrHeaderCheck);
  // Needs the request keys copied above and r.aead, which the caller has to set before parsing.
  s.response = ResponseKeys(s.request, r.aead);
  return {};
}

std::string KeyText(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace

struct Server::State {
  struct User {
    std::string name;
    utils::UUID id{};
    Key16 cmd_key{};
    Key16 auth_key{};  // opens the AEAD authenticated id
    std::vector<utils::UUID> ids;  // the main id and the legacy ones
  };
  // The hash table refers to users by index, and ReadRequest keeps a pointer into this vector, so
  // it must not change once requests are served.
  std::vector<User> users;
  bool legacy = false;
  std::mutex mu;
  // Authenticated ids (AEAD) and body keys (legacy) seen, with their times.
  std::unordered_map<std::string, std::int64_t> seen;
  std::int64_t pruned_at = 0;
  // Legacy hash -> user and time, for the window around `built_at`.
  std::map<Key16, std::pair<std::size_t, std::int64_t>> hashes;
  std::optional<std::int64_t> built_at;

  // Under `mu`: drops what left the window.
  void Prune(std::int64_t now) {
    // At most one sweep per kRenewEvery seconds. A clock set back also brings on a sweep, as the
    // second test then fails.
    if (now - pruned_at < kRenewEvery && now >= pruned_at) return;
    pruned_at = now;
    // Entries stay for two windows, longer than an id's own time remains acceptable, so none is
    // forgotten while it could still be sent again.
    std::erase_if(seen, [&](const auto& e) { return e.second < now - 2 * kTimeWindow; });
  }
  // Under `mu`: true when `key` was new.
  bool Remember(std::string key, std::int64_t t, std::int64_t now) {
    Prune(now);
    // An existing key is left with its old time and the insertion reports false, so looking up and
    // recording are one step.
    return seen.emplace(std::move(key), t).second;
  }
  // Under `mu`: the legacy hashes of the window around `now`.
  void Renew(std::int64_t now) {
    // Rebuilding hashes every id for every second of the window, so the table is kept for
    // kRenewEvery seconds unless the clock went back.
    if (built_at && now - *built_at < kRenewEvery && now >= *built_at) return;
    hashes.clear();
    for (std::size_t u = 0; u < users.size(); ++u) {
      for (const auto& id : users[u].ids) {
        // The range runs kRenewEvery seconds past the window so that the table serves until its
        // next rebuild: built at 1000, it is still used at 1009 and covers times up to the window
        // after 1010.
        for (std::int64_t t = now - kTimeWindow; t <= now + kTimeWindow + kRenewEvery; ++t) {
          std::uint8_t ts[8];
          PutU64(ts, static_cast<std::uint64_t>(t));
          Key16 h{};
          unsigned len = 0;
          HMAC(EVP_md5(), id.data, 16, ts, 8, h.data(), &len);
          // The time is stored with the user because the header's IV is derived from it.
          hashes[h] = {u, t};
        }
      }
    }
    built_at = now;
  }
};

Server::~Server() = default;

Result<ServerPtr> Server::New(const std::vector<ServerUser>& users, ServerOptions opts) {
  auto st = std::make_unique<State>();
  for (const auto& u : users) {
    auto id = utils::UUIDMap(u.uuid);
    // One bad id fails the whole server; no user is skipped.
    if (!id) return Fail(id.error());
    State::User user;
    user.name = u.name;
    user.id = *id;
    user.cmd_key = CmdKey(*id);
    // The same key as in SealEAuID, derived once here because ReadRequest tries it for each user
    // on each request.
    user.auth_key = KDF16(user.cmd_key, {Text("AES Auth ID Encryption")});
    // Users without an alter id get no entry in the legacy table, so they can be reached through
    // the AEAD header alone. Users with one can use either form.
    if (u.alter_id > 0) {
      user.ids.push_back(*id);
      auto more = AlterIDs(*id, u.alter_id);
      user.ids.insert(user.ids.end(), more.begin(), more.end());
      st->legacy = true;
    }
    st->users.push_back(std::move(user));
  }
  auto s = std::shared_ptr<Server>(new Server());
  s->st_ = std::move(st);
  s->opts_ = std::move(opts);
  return s;
}

std::int64_t Server::Now() const {
  if (opts_.now) return opts_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes the first 16 bytes as an AEAD id and tries them against the users; if none fits, they are
// looked up as a legacy hash. Either way the plain header ends up in h for ParseHeader, and no
// body byte is read.
Task<Result<Request>> Server::ReadRequest(net::Conn& conn) {
  auto read = [&conn](std::uint8_t* p, std::size_t n) {
    return net::ReadFull(conn, std::as_writable_bytes(std::span(p, n)));
  };
  std::uint8_t auth[16];
  if (auto r = co_await read(auth, 16); !r) co_return Fail(r.error());
  // The clock is read after the id has arrived, so time spent waiting on a slow client does not
  // count against a stale reading.
  const std::int64_t now = Now();
  State& st = *st_;
  Request req;
  // AEAD: the authenticated id opens under one user's key, with a good CRC
  // and a time inside the window.
  const State::User* user = nullptr;
  for (const auto& u : st.users) {
    std::uint8_t plain[16];
    if (!OpenEAuID(u.auth_key, auth, plain)) continue;
    const std::uint32_t crc = (std::uint32_t{plain[12]} << 24) | (std::uint32_t{plain[13]} << 16) |
                              (std::uint32_t{plain[14]} << 8) | plain[15];
    if (CRC32(Span(plain, 12)) != crc) continue;
    const auto t = static_cast<std::int64_t>(GetU64(plain));
    // The client's clock may be behind or ahead by up to the window, both ends included.
    if (t < now - kTimeWindow || t > now + kTimeWindow) continue;
    {
      std::lock_guard lock(st.mu);
      // The id is recorded before the rest of the header is opened, so it is spent even when a
      // later step fails.
      if (!st.Remember(KeyText(Span(auth, 16)), t, now)) co_return Fail(ErrReplayed);
    }
    user = &u;
    break;
  }
  Bytes h;
  if (user) {
    // 18 bytes of sealed length and the 8-byte nonce are read together, because the key that opens
    // the length depends on the nonce behind it.
    std::uint8_t head[26];
    if (auto r = co_await read(head, sizeof head); !r) co_return Fail(r.error());
    const Span eauid(auth, 16), nonce(head + 18, 8);
    const Key16 lk = KDF16(user->cmd_key, {Text("VMess Header AEAD Key_Length"), eauid, nonce});
    const Key32 li = KDF(user->cmd_key, {Text("VMess Header AEAD Nonce_Length"), eauid, nonce});
    std::uint8_t len[2];
    if (!Aead(EVP_aes_128_gcm(), lk).Open(len, Span(li.data(), 12), Span(head, 18), eauid)) co_return Fail(ErrOpen);
    const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
    // The bound is applied before the buffer is sized and before the header is awaited.
    if (n > kMaxHeader) co_return Fail(ErrHeaderCheck);
    Bytes sealed(n + 16);
    if (auto r = co_await read(sealed.data(), sealed.size()); !r) co_return Fail(r.error());
    const Key16 hk = KDF16(user->cmd_key, {Text("VMess Header AEAD Key"), eauid, nonce});
    const Key32 hi = KDF(user->cmd_key, {Text("VMess Header AEAD Nonce"), eauid, nonce});
    h.resize(n);
    if (!Aead(EVP_aes_128_gcm(), hk).Open(h.data(), Span(hi.data(), 12), sealed, eauid)) co_return Fail(ErrOpen);
    req.aead = true;
  } else {
    // With no legacy user there is no table to search, so an unmatched id fails at once.
    if (!st.legacy) co_return Fail(ErrInvalidUser);
    Key16 key{};
    std::copy_n(auth, 16, key.begin());
    std::pair<std::size_t, std::int64_t> found;
    {
      std::lock_guard lock(st.mu);
      st.Renew(now);
      auto it = st.hashes.find(key);
      if (it == st.hashes.end()) co_return Fail(ErrInvalidUser);
      // The entry is copied out while the lock is held, since another request may clear the table
      // in Renew as soon as it is released.
      found = it->second;
    }
    user = &st.users[found.first];
    std::uint8_t ts[8];
    PutU64(ts, static_cast<std::uint64_t>(found.second));
    const Key16 iv = MD5Of({Span(ts, 8), Span(ts, 8), Span(ts, 8), Span(ts, 8)});
    // One cipher serves all the partial reads below, as each continues the stream where the last
    // one stopped.
    CFB cfb(user->cmd_key, iv, false);
    // The legacy header's length shows only as it is read.
    auto more = [&](std::size_t n) -> Task<Result<void>> {
      // Each call appends decrypted bytes, so h is the plain header as far as it has been read.
      const std::size_t at = h.size();
      h.resize(at + n);
      if (auto r = co_await read(h.data() + at, n); !r) co_return Fail(r.error());
      cfb.Apply(h.data() + at, n);
      co_return Result<void>{};
    };
    if (auto r = co_await more(38); !r) co_return Fail(r.error());
    if (h[37] != kCommandMux) {
      std::size_t need = 0;
      std::optional<std::size_t> n;
      // For a name this reads 3 bytes, then the length byte; for an IP address the first 3 are
      // enough. The name or address itself follows below.
      while (!(n = AddressSize(Span(h).subspan(38), need))) {
        if (auto r = co_await more(38 + need - h.size()); !r) co_return Fail(r.error());
      }
      if (*n == 0) co_return Fail(ErrHeaderCheck);
      if (h.size() < 38 + *n)
        if (auto r = co_await more(38 + *n - h.size()); !r) co_return Fail(r.error());
    }
    // The padding count sits in the high half of byte 35, and the checksum adds 4. This completes
    // the size that ParseHeader demands.
    if (auto r = co_await more(std::size_t{static_cast<std::uint8_t>(h[35] >> 4)} + 4); !r) co_return Fail(r.error());
    req.aead = false;
  }
  if (auto r = ParseHeader(h, req); !r) co_return Fail(r.error());
  if (!req.aead) {
    // A legacy request's body keys are used once.
    std::lock_guard lock(st.mu);
    // The text is 32 bytes, the IV and then the key, against 16 for an AEAD id, so the two kinds
    // cannot collide in the shared set. It is recorded after the checksum passed, under the
    // server's own time.
    if (!st.Remember(KeyText(req.session.request.iv) + KeyText(req.session.request.key), now, now))
      co_return Fail(ErrReplayed);
  }
  req.user = user->name;
  co_return req;
}

// The header passed is empty because BodyStream makes the server's response header from the
// session. It leaves with the first write.
net::ConnPtr Server::BodyConn(net::ConnPtr conn, const Request& r, bool datagrams) const {
  return std::make_unique<BodyStream>(std::move(conn), r.session, Bytes{}, r.aead, BodyStream::Side::kServer,
                                      datagrams);
}

namespace {

// Treats each read and write of the body as one datagram, so the body has to be opened with
// datagrams set; otherwise a read could join several chunks.
class DatagramConn final : public net::ForwardConn<net::PacketConn> {
 public:
  DatagramConn(net::ConnPtr body, net::Addr dst) : ForwardConn(std::move(body)), dst_(std::move(dst)) {}
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto n = co_await inner_->Read(into);
    if (!n) co_return Fail(n.error());
    co_return net::Received{*n, dst_};
  }
  // The target address is ignored, as the stream carries no address per datagram and stands for
  // the one destination given at construction.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr&) override {
    co_return co_await inner_->Write(from);
  }

 private:
  net::Addr dst_;
};

}  // namespace

net::PacketConnPtr NewPacketConn(net::ConnPtr body, net::Addr destination) {
  return std::make_unique<DatagramConn>(std::move(body), std::move(destination));
}

}  // namespace zentra::transport::vmess
