/*
 * Runs an encrypted handshake over a carrier connection and then wraps the stream in TLS-looking
 * AEAD records. The client first sends a relay block that proves knowledge of the server's static
 * keys; both sides then either mix fresh ML-KEM-768 and X25519 secrets (1-RTT) or reuse a stored
 * secret through a ticket (0-RTT). Handshake returns a CommonConn holding one key per direction,
 * with an XorConn below it in mode "random" that masks record headers. Nonces are counted and not
 * sent, so both ends must seal and open the same pieces in the same order.
 */
#include "transport/vless/encryption/encryption.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/base64/base64.h"
#include "common/crypto/blake3.h"
#include "common/crypto/mlkem.h"
#include "common/net/read_full.h"
#include "common/strings/strings.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::vless::encryption {

namespace asio = boost::asio;
namespace crypto = common::crypto;

namespace venc_detail {

// These views cast between the std::byte of the connection interface and the std::uint8_t of the
// crypto code without copying, so a result must not outlive its source. FromSV is the exception
// and copies.
std::span<const std::uint8_t> U8(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}
std::span<std::byte> AsBytes(std::span<std::uint8_t> b) { return {reinterpret_cast<std::byte*>(b.data()), b.size()}; }
std::span<const std::byte> AsCBytes(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const std::byte*>(b.data()), b.size()};
}
std::string_view SV(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes FromSV(std::string_view s) { return Bytes(s.begin(), s.end()); }

void Random(std::span<std::uint8_t> out) { RAND_bytes(out.data(), static_cast<int>(out.size())); }
// A random source set on the instance takes precedence and an empty one falls back to OpenSSL, so
// a fixed source makes the drawn key material repeatable.
void Draw(const RandomSource& r, std::span<std::uint8_t> out) {
  if (r) r(out);
  else Random(out);
}
Bytes DrawBytes(const RandomSource& r, std::size_t n) {
  Bytes b(n);
  Draw(r, b);
  return b;
}

// BLAKE3 output can be extended at will, so the first 32 of these 64 bytes equal the plain 32-byte
// digest. Client and server compare these digests of public keys in the relay block.
std::array<std::uint8_t, 32> Blake3Half(std::span<const std::uint8_t> data) {
  crypto::Blake3 h;
  h.Update(data);
  std::array<std::uint8_t, 64> out{};
  h.Finalize(out);
  std::array<std::uint8_t, 32> r{};
  std::memcpy(r.data(), out.data(), 32);
  return r;
}

// X25519 on OpenSSL.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL returns null for a raw key that is not 32 bytes long, which becomes the error here.
Result<Pkey> X25519Private(std::span<const std::uint8_t> priv) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!k) return Fail(Error("invalid X25519 private key"));
  return k;
}
Result<Pkey> X25519Public(std::span<const std::uint8_t> pub) {
  if (pub.size() != 32) return Fail(Error("invalid X25519 public key"));
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!k) return Fail(Error("invalid X25519 public key"));
  return k;
}
Bytes X25519PublicOf(EVP_PKEY* k) {
  Bytes out(32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, out.data(), &len);
  return out;
}
// A fresh key pair: private and public bytes.
std::pair<Bytes, Bytes> X25519Generate(const RandomSource& r) {
  // Any 32 bytes will do as a private key, because X25519 fixes up the special bits itself when
  // the key is used.
  Bytes priv(32);
  Draw(r, priv);
  auto k = X25519Private(priv);
  return {priv, X25519PublicOf(k->get())};
}
// Both keys arrive as raw bytes and are turned into OpenSSL objects for each call. OpenSSL refuses
// a derivation whose shared secret is all zeros, which is what a low order peer point gives.
Result<Bytes> X25519(std::span<const std::uint8_t> priv, std::span<const std::uint8_t> pub) {
  auto sk = X25519Private(priv);
  if (!sk) return Fail(sk.error());
  auto pk = X25519Public(pub);
  if (!pk) return Fail(pk.error());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(sk->get(), nullptr);
  Bytes out(32);
  std::size_t len = 32;
  // The chain stops at the first step that fails, a null context included, and the context is
  // freed on either outcome.
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pk->get()) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(Error("X25519: bad input point: low order point"));
  return out;
}

Task<void> Sleep(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  // as_tuple returns the timer's error as a value, so a cancelled wait ends early without
  // throwing.
  auto wait = t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(wait);
}

Task<Result<void>> WriteAll(net::Conn& c, std::span<const std::uint8_t> b) {
  // The returned count is not looked at: a successful Write is taken to have sent the whole span.
  auto w = co_await c.Write(AsCBytes(b));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> ReadExact(net::Conn& c, std::span<std::uint8_t> b) {
  co_return co_await net::ReadFull(c, AsBytes(b));
}

// Writes `data` in the pieces of the padding plan (`head` bytes in front of
// the first length), waiting the gaps between them.
Task<Result<void>> WritePieces(net::Conn& c, std::span<const std::uint8_t> data, std::size_t head,
                               const PaddingPlan& plan) {
  // With a head of 1000, lengths {200, 0, 50} and gaps {30 ms, 10 ms}, this sends 1200 bytes,
  // waits 30 ms, sends nothing, waits 10 ms and sends the last 50. A length of zero still has its
  // gap waited out.
  std::size_t off = 0;
  for (std::size_t i = 0; i < plan.lens.size(); ++i) {
    std::size_t n = static_cast<std::size_t>(plan.lens[i]) + (i == 0 ? head : 0);
    // Keeps a plan that is longer than the data from running past its end; the write after the
    // loop covers a plan that is shorter.
    n = std::min(n, data.size() - off);
    if (n > 0) {
      auto w = co_await WriteAll(c, data.subspan(off, n));
      if (!w) co_return w;
      off += n;
    }
    if (i < plan.gaps.size() && plan.gaps[i].count() > 0) co_await Sleep(plan.gaps[i]);
  }
  if (off < data.size()) co_return co_await WriteAll(c, data.subspan(off));
  co_return Result<void>{};
}

// Keeps the low 16 bits, so callers have to pass values up to 65535.
void PutBE16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::size_t BE16(const std::uint8_t* p) { return (std::size_t(p[0]) << 8) | p[1]; }

// Joins the parts in the order given. The results serve as key material and key contexts, so
// client and server must list the same parts in the same order.
Bytes Cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One generator for each thread, seeded on first use. It picks sizes, gaps and ticket lifetimes;
// key material goes through Draw instead.
std::mt19937_64& Fast() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

}  // namespace venc_detail

using namespace venc_detail;

// ---- settings and padding

std::int64_t RandBetween(std::int64_t a, std::int64_t b) {
  // The upper bound is excluded, so RandBetween(0, 100) gives 0 to 99, and the bounds may come in
  // either order. Equal bounds return early, since hi - 1 would then lie below lo.
  if (a == b) return a;
  const auto lo = std::min(a, b), hi = std::max(a, b);
  return std::uniform_int_distribution<std::int64_t>(lo, hi - 1)(Fast());
}

// Items are "p-min-max" separated by dots, and they alternate between a length and the gap after
// it. "100-111-1111.75-0-111.50-0-3333" gives two lengths with one gap between them. An empty text
// leaves both lists empty, which makes CreatPadding use its defaults. A minus sign before a number
// splits off an empty part and is refused.
Result<void> ParsePadding(std::string_view text, std::vector<Triple>& lens, std::vector<Triple>& gaps) {
  if (text.empty()) return {};
  int max_total = 0;
  std::size_t index = 0;
  for (auto item : common::strings::Split(text, '.')) {
    auto parts = common::strings::Split(item, '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Fail(Error("invalid padding lenth/gap parameter: " + std::string(item)));
    }
    int v[3];
    for (int i = 0; i < 3; ++i) {
      const auto s = parts[i];
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v[i]);
      if (ec != std::errc() || p != s.data() + s.size()) {
        return Fail(Errorf("strconv.Atoi: parsing \"{}\": {}", s,
                           ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
      }
    }
    const Triple t{v[0], v[1], v[2]};
    if (index % 2 == 0) {
      // The sealed padding takes 18 bytes for its length, 16 for the tag and at least one byte of
      // content, hence 35. The chance must be 100 so that this length is picked in each plan; the
      // handshakes subtract 34 from the total without a test of their own.
      if (index == 0 && (t.p < 100 || t.min < 35 || t.max < 35)) {
        return Fail(Error("first padding length must not be smaller than 35"));
      }
      lens.push_back(t);
      max_total += std::max(t.min, t.max);
    } else {
      gaps.push_back(t);
    }
    ++index;
  }
  // The total includes the 18-byte sealed length, and the rest must fit the 16-bit field: 65553 -
  // 18 = 65535.
  if (max_total > 65553) return Fail(Error("total padding length must not be larger than 65553"));
  return {};
}

// Draws a fresh plan for one handshake. The default lengths and gaps are used as a pair, so custom
// gaps count only next to custom lengths.
PaddingPlan CreatPadding(const std::vector<Triple>& lens_in, const std::vector<Triple>& gaps_in) {
  static const std::vector<Triple> kLens{{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<Triple> kGaps{{75, 0, 111}};
  const bool defaults = lens_in.empty();
  const auto& lens = defaults ? kLens : lens_in;
  const auto& gaps = defaults ? kGaps : gaps_in;
  PaddingPlan plan;
  for (const auto& t : lens) {
    int v = 0;
    // The draw ends at 99, so an entry with a chance of 100 is picked every time. An entry that is
    // not picked is stored as zero, which keeps lengths and gaps paired by index.
    if (t.p >= RandBetween(0, 100)) v = static_cast<int>(RandBetween(t.min, t.max));
    plan.lens.push_back(v);
    plan.total += v;
  }
  for (const auto& t : gaps) {
    int v = 0;
    if (t.p >= RandBetween(0, 100)) v = static_cast<int>(RandBetween(t.min, t.max));
    plan.gaps.emplace_back(v);
  }
  return plan;
}

// Expects the header of a TLS application data record: 17 03 03 and a big-endian length. The
// length covers the 16-byte tag and at least one byte of data, hence 17. For example, 17 03 03 00
// 15 gives 21, which is 5 bytes of plaintext. The length is filled in even when it is out of
// range, so callers that need a valid one must look at error.
DecodedHeader DecodeHeader(std::span<const std::uint8_t> h) {
  DecodedHeader d;
  if (h.size() >= 5 && h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) d.length = static_cast<int>(BE16(&h[3]));
  if (d.length < 17 || d.length > 17000) {
    std::vector<int> v(h.begin(), h.begin() + std::min<std::size_t>(5, h.size()));
    d.error = Error::Wrap(fmt::format("invalid header: [{}]", fmt::join(v, " ")), ErrInvalidHeader);
  }
  return d;
}

bool HasAESGCMHardware() {
#if defined(__x86_64__) || defined(__i386__)
  // AES-GCM needs both the AES rounds and the carry-less multiply for its tag. The client picks
  // its cipher by this result, and ChaCha20-Poly1305 is used when it is false.
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

// ---- AEAD and CTR

AEAD::AEAD(std::span<const std::uint8_t> key, bool aes) : ctx_(EVP_CIPHER_CTX_new()), aes_(aes) {
  std::memcpy(key_.data(), key.data(), std::min<std::size_t>(32, key.size()));
}
AEAD::~AEAD() { EVP_CIPHER_CTX_free(ctx_); }

// Adds one to the nonce as a big-endian number: a byte that wraps to zero carries into the one
// before it, so 00 ff becomes 01 00. The highest value wraps round to zero, which is why the
// record code changes keys there.
void AEAD::Increase() {
  for (int i = kNonceSize - 1; i >= 0; --i) {
    if (++nonce_[i] != 0) return;
  }
}

// Writes the ciphertext and then the 16-byte tag, so out needs plain.size() + 16 bytes. Without a
// nonce the counter is stepped first and then used; a nonce passed in leaves the counter
// untouched.
void AEAD::Seal(std::uint8_t* out, const Nonce* nonce, std::span<const std::uint8_t> plain,
                std::span<const std::uint8_t> aad) {
  if (nonce == nullptr) {
    Increase();
    nonce = &nonce_;
  }
  // The key schedule is set up once per direction; later calls set the nonce.
  if (mode_ != 1) {
    EVP_EncryptInit_ex(ctx_, aes_ ? EVP_aes_256_gcm() : EVP_chacha20_poly1305(), nullptr, key_.data(), nonce->data());
    mode_ = 1;
  } else {
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce->data());
  }
  int len = 0;
  if (!aad.empty()) EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(ctx_, out, &len, plain.data(), static_cast<int>(plain.size()));
  // Adds no ciphertext in these modes, but it completes the tag and so must come before the tag is
  // fetched.
  EVP_EncryptFinal_ex(ctx_, out + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size());
}

// The output is 16 bytes shorter than the input and may overwrite it, as the handshakes do. The
// counter moves even when opening fails, so a second attempt on the same bytes needs a new AEAD.
Result<void> AEAD::Open(std::uint8_t* out, const Nonce* nonce, std::span<const std::uint8_t> sealed,
                        std::span<const std::uint8_t> aad) {
  if (nonce == nullptr) {
    Increase();
    nonce = &nonce_;
  }
  if (sealed.size() < kTagSize) return Fail(Error("cipher: message authentication failed"));
  const std::size_t n = sealed.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), sealed.data() + n, kTagSize);
  // One context serves both directions, so a change from sealing to opening has to set the cipher
  // and key again.
  if (mode_ != 0) {
    EVP_DecryptInit_ex(ctx_, aes_ ? EVP_aes_256_gcm() : EVP_chacha20_poly1305(), nullptr, key_.data(), nonce->data());
    mode_ = 0;
  } else {
    EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce->data());
  }
  int len = 0;
  if (!aad.empty()) EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (n > 0) EVP_DecryptUpdate(ctx_, out, &len, sealed.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data());
  // The tag is checked only at this point, after the plaintext has been written to out. On failure
  // the caller must not use those bytes.
  if (EVP_DecryptFinal_ex(ctx_, out + n, &len) != 1) return Fail(Error("cipher: message authentication failed"));
  return {};
}

// The context bytes go into the key derivation, so one shared key yields a different AEAD key for
// each context. The two directions of a connection are kept apart this way.
AEADPtr NewAEAD(std::span<const std::uint8_t> ctx, std::span<const std::uint8_t> key, bool aes) {
  std::array<std::uint8_t, 32> k{};
  crypto::Blake3DeriveKey(SV(ctx), key, k);
  return std::make_unique<AEAD>(k, aes);
}

CTR::CTR(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> iv) : ctx_(EVP_CIPHER_CTX_new()) {
  std::array<std::uint8_t, 16> v{};
  // An IV shorter than 16 bytes is filled up with zeros, and anything past 16 is ignored.
  std::memcpy(v.data(), iv.data(), std::min<std::size_t>(16, iv.size()));
  EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key.data(), v.data());
}
CTR::~CTR() { EVP_CIPHER_CTX_free(ctx_); }
// Masks in place and advances the key stream by b.size(). The other side must therefore apply its
// stream to the same bytes in the same order, though it may cut them into different pieces.
// Masking and unmasking are the same operation.
void CTR::XOR(std::span<std::uint8_t> b) {
  int len = 0;
  if (!b.empty()) EVP_EncryptUpdate(ctx_, b.data(), &len, b.data(), static_cast<int>(b.size()));
}

CTRPtr NewCTR(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  std::array<std::uint8_t, 32> k{};
  crypto::Blake3DeriveKey("VLESS", key, k);
  return std::make_unique<CTR>(std::span<const std::uint8_t, 32>(k), iv);
}

// ---- XorConn

void XorConn::Walk(std::span<std::uint8_t> p, CTR* ctr, long& skip, std::vector<std::uint8_t>& header) {
  // Unmasks the record headers in p and steps over the bodies. skip holds the body bytes still to
  // pass and header the part of a header seen so far, so both may span several calls. After a
  // header with length 21, a chunk of 10 bytes leaves skip at 11.
  while (!p.empty()) {
    if (skip >= static_cast<long>(p.size())) {
      skip -= static_cast<long>(p.size());
      return;
    }
    p = p.subspan(static_cast<std::size_t>(skip));
    skip = 0;
    const std::size_t need = std::min<std::size_t>(5 - header.size(), p.size());
    auto h = p.first(need);
    // Received headers are masked, so they are unmasked before they are collected; DecodeHeader
    // needs the plain bytes.
    if (ctr != nullptr) ctr->XOR(h);
    header.insert(header.end(), h.begin(), h.end());
    p = p.subspan(need);
    if (header.size() == 5) {
      // A bad header is not reported here, because CommonConn::Read decodes the same unmasked
      // bytes and returns the error.
      skip = DecodeHeader(header).length;
      header.clear();
    }
  }
}

Task<Result<std::size_t>> XorConn::Write(std::span<const std::byte> b) {
  // The caller's bytes stay as they are: mask a copy.
  scratch_.assign(reinterpret_cast<const std::uint8_t*>(b.data()), reinterpret_cast<const std::uint8_t*>(b.data()) + b.size());
  // Headers are collected as plaintext, so mask after noting them.
  std::span<std::uint8_t> p(scratch_);
  long skip = out_skip;
  while (!p.empty()) {
    if (skip >= static_cast<long>(p.size())) {
      skip -= static_cast<long>(p.size());
      break;
    }
    p = p.subspan(static_cast<std::size_t>(skip));
    skip = 0;
    const std::size_t need = std::min<std::size_t>(5 - out_header_.size(), p.size());
    auto h = p.first(need);
    out_header_.insert(out_header_.end(), h.begin(), h.end());
    if (ctr) ctr->XOR(h);
    p = p.subspan(need);
    if (out_header_.size() == 5) {
      skip = DecodeHeader(out_header_).length;
      out_header_.clear();
    }
  }
  // The position is stored before the write because the key stream has already moved on with it.
  out_skip = skip;
  auto w = co_await inner().Write(AsCBytes(scratch_));
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

Task<Result<std::size_t>> XorConn::Read(std::span<std::byte> b) {
  // Without its key stream yet (a 0-RTT client before the server's random),
  // read no further than the unmasked bytes.
  if (!peer_ctr && in_skip > 0) b = b.first(std::min<std::size_t>(b.size(), static_cast<std::size_t>(in_skip)));
  auto r = co_await inner().Read(b);
  if (!r) co_return r;
  std::span<std::uint8_t> p(reinterpret_cast<std::uint8_t*>(b.data()), *r);
  // Works on the caller's buffer and only on the bytes that arrived, so the reader above sees
  // plain headers.
  Walk(p, peer_ctr.get(), in_skip, in_header_);
  co_return *r;
}

// ---- CommonConn

CommonConn::CommonConn(net::ConnPtr conn, bool aes) : ConnWrapper(std::move(conn)), use_aes(aes) {}

// Hands out what is left of a decrypted record that did not fit the caller's buffer.
std::size_t CommonConn::DrainDecrypted(std::span<std::byte> into) {
  const std::size_t n = std::min(into.size(), input_end_ - input_off_);
  std::memcpy(into.data(), raw_input_.data() + input_off_, n);
  input_off_ += n;
  return n;
}

Task<Result<std::size_t>> CommonConn::Write(std::span<const std::byte> b) {
  // An empty write sends nothing, so a waiting 0-RTT prefix stays in place for the next call.
  if (b.empty()) co_return 0;
  auto p = U8(b);
  // Every record of this call is built in one buffer and sent in one write,
  // behind what still waits to go in front of the first record.
  out_.clear();
  // On a 0-RTT client this is the whole handshake request, on a 0-RTT server its 16 random bytes.
  // Either leaves together with the first data.
  if (pre_write) {
    out_ = std::move(*pre_write);
    pre_write.reset();
  }
  while (!p.empty()) {
    const std::size_t n = std::min(p.size(), kMaxRecordPlain);
    const std::size_t at = out_.size();
    // Writing "abc" gives n = 3, a length field of 3 + 16 = 19 and 24 bytes in total.
    out_.resize(at + 5 + n + kTagSize);
    std::uint8_t* rec = out_.data() + at;
    rec[0] = 0x17;
    rec[1] = 0x03;
    rec[2] = 0x03;
    PutBE16(&rec[3], n + kTagSize);
    // Has to be read before Seal steps the counter. The record at the limit is still sealed with
    // the old key, and the next key is derived from that sealed record with its header. Read does
    // the same on the other side, so the two switch at the same record.
    const bool rekey = aead->CurrentNonce() == kMaxNonce;
    // The header is authenticated with the body, so a changed length makes opening fail.
    aead->Seal(rec + 5, nullptr, p.first(n), std::span<const std::uint8_t>(rec, 5));
    if (rekey) aead = NewAEAD(std::span<const std::uint8_t>(rec, 5 + n + kTagSize), united_key, use_aes);
    p = p.subspan(n);
  }
  auto w = co_await WriteAll(inner(), out_);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

// Takes bytes that were read ahead from the connection but not decrypted yet. They are consumed,
// so a later Read no longer sees them.
std::size_t CommonConn::DrainReceived(std::span<std::byte> into) {
  const std::size_t n = std::min(into.size(), in_end_ - in_off_);
  std::memcpy(into.data(), in_buf_.data() + in_off_, n);
  in_off_ += n;
  return n;
}

// Makes n unread bytes available in one piece at in_off_. Unread bytes move to the front, the
// buffer grows to at least 32768 and each read takes whatever has arrived, possibly several
// records. Bytes may move, so spans into in_buf_ must not be kept across a call.
Task<Result<void>> CommonConn::Need(std::size_t n) {
  if (in_end_ - in_off_ >= n) co_return Result<void>{};
  if (in_off_ > 0) {
    std::memmove(in_buf_.data(), in_buf_.data() + in_off_, in_end_ - in_off_);
    in_end_ -= in_off_;
    in_off_ = 0;
  }
  if (in_buf_.size() < std::max<std::size_t>(n, 32768)) in_buf_.resize(std::max<std::size_t>(n, 32768));
  while (in_end_ < n) {
    auto r = co_await inner().Read(AsBytes(std::span(in_buf_).subspan(in_end_)));
    if (!r) {
      // An end of stream with unread bytes in the buffer means a cut record. With nothing buffered
      // it is the normal end and is passed on as it is.
      if (in_end_ > 0 && r.error().Is(net::ErrEof)) co_return Fail(net::ErrUnexpectedEOF);
      co_return Fail(r.error());
    }
    in_end_ += *r;
  }
  co_return Result<void>{};
}

Task<Result<std::size_t>> CommonConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  // A 0-RTT client gets here without a key for the server's direction, since that key depends on
  // the 16 random bytes in front of the server's first record.
  if (!peer_aead) {
    if (auto r = co_await Need(16); !r) co_return Fail(r.error());
    const std::span<const std::uint8_t> random(in_buf_.data() + in_off_, 16);
    peer_aead = NewAEAD(random, united_key, use_aes);
    // Must be in place before the next read: XorConn held the first one to these 16 bytes, and the
    // next bytes begin with a masked header.
    if (xor_conn != nullptr) xor_conn->peer_ctr = NewCTR(united_key, random);
    in_off_ += 16;
  }
  // After a 1-RTT handshake the client leaves the server's padding body for the first Read. It is
  // opened and thrown away, which checks it and keeps the nonce counter in step.
  if (peer_padding) {
    const std::size_t n = peer_padding->size();
    if (auto r = co_await Need(n); !r) co_return Fail(r.error());
    auto o = peer_aead->Open(in_buf_.data() + in_off_, nullptr, std::span(in_buf_).subspan(in_off_, n), {});
    in_off_ += n;
    peer_padding.reset();
    if (!o) co_return Fail(o.error());
  }
  if (input_off_ < input_end_) co_return DrainDecrypted(b);
  if (auto r = co_await Need(5); !r) co_return Fail(r.error());
  // Copied because the next Need may move the buffer, while the header is still needed to
  // authenticate the body and to change keys.
  std::array<std::uint8_t, 5> header{};
  std::memcpy(header.data(), in_buf_.data() + in_off_, 5);
  auto d = DecodeHeader(header);
  if (d.error) {
    // client is set only on a 0-RTT connection that has not seen a valid header yet. A server that
    // no longer knows the ticket answers with noise, so a bad header here asks the caller for a
    // new handshake.
    if (client && d.error->Is(ErrInvalidHeader)) {
      std::unique_lock lock(client->mu);
      // The stored secret is expired only if it is the one this connection used; another handshake
      // may have replaced it meanwhile.
      if (client->pfs_key.size() == 64 && united_key.size() >= 64 &&
          std::equal(client->pfs_key.begin(), client->pfs_key.end(), united_key.begin())) {
        client->expire = std::chrono::system_clock::now();
      }
      co_return Fail(ErrNewHandshakeNeeded);
    }
    co_return Fail(*d.error);
  }
  // A valid header is taken as a sign that the server accepted the ticket, so later bad headers
  // are ordinary errors.
  client.reset();
  const std::size_t L = static_cast<std::size_t>(d.length);
  if (auto r = co_await Need(5 + L); !r) co_return Fail(r.error());
  in_off_ += 5;
  const std::span<std::uint8_t> body(in_buf_.data() + in_off_, L);
  AEADPtr next;
  // Prepared before Open steps the counter, and installed after the record has been opened with
  // the old key.
  if (peer_aead->CurrentNonce() == kMaxNonce) next = NewAEAD(Cat({header, body}), united_key, use_aes);
  const std::size_t plain = L - kTagSize;
  // A record that fits is decrypted straight into the caller's buffer. With L = 116 there are 100
  // bytes of plaintext; a 40-byte buffer then gets 40, and the next two reads of that size return
  // 40 and 20 from raw_input_.
  const bool direct = b.size() >= plain;
  if (!direct && raw_input_.size() < plain) raw_input_.resize(plain);
  auto* dst = direct ? reinterpret_cast<std::uint8_t*>(b.data()) : raw_input_.data();
  auto o = peer_aead->Open(dst, nullptr, body, header);
  in_off_ += L;
  if (next) peer_aead = std::move(next);
  if (!o) co_return Fail(o.error());
  if (direct) co_return plain;
  input_off_ = 0;
  input_end_ = plain;
  co_return DrainDecrypted(b);
}

// ---- texts

namespace {

Result<Bytes> VencDecodeKey(std::string_view s) {
  auto d = common::base64::Decode(s, common::base64::Encoding::RawURL);
  if (!d) return Fail(d.error());
  return Bytes(d->begin(), d->end());
}

}  // namespace

// The text is a fixed name, a mode, "0rtt" or "1rtt", and then keys and padding items. An empty
// text or "none" succeeds with a null pointer, so callers must test it before use.
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view text) {
  if (text.empty() || text == "none") return std::shared_ptr<ClientInstance>{};
  const auto bad = [&] { return Fail(Errorf("invaild vless encryption value: {}", text)); };
  auto f = common::strings::Split(text, '.');
  if (f.size() <= 3 || f[0] != "mlkem768x25519plus") return bad();
  std::uint32_t mode = 0, seconds = 0;
  if (f[1] == "native") mode = 0;
  else if (f[1] == "xorpub") mode = 1;
  else if (f[1] == "random") mode = 2;
  else return bad();
  if (f[2] == "0rtt") seconds = 1;
  else if (f[2] == "1rtt") seconds = 0;
  else return bad();
  std::vector<Bytes> keys;
  std::string padding;
  for (std::size_t i = 3; i < f.size(); ++i) {
    // Length tells the two kinds apart: a 32-byte key takes 43 characters in unpadded base64,
    // while a padding item such as "100-111-1111" takes 12. Padding items are joined again with
    // dots, and the keys keep their order, which is the order of the relay block.
    if (f[i].size() >= 20) {
      auto k = VencDecodeKey(f[i]);
      if (!k || (k->size() != 32 && k->size() != 1184)) return bad();
      keys.push_back(std::move(*k));
    } else {
      if (!padding.empty()) padding += '.';
      padding += f[i];
    }
  }
  auto c = std::make_shared<ClientInstance>();
  if (auto r = c->Init(keys, mode, seconds, padding); !r) return Fail(Errorf("failed to use encryption: {}", r.error()));
  return c;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view text) {
  if (text.empty() || text == "none") return std::shared_ptr<ServerInstance>{};
  auto f = common::strings::Split(text, '.');
  std::string shown;
  for (auto x : f) {
    // Key fields hold private keys, so they are left out of the text shown in errors.
    if (x.size() >= 20) continue;
    if (!shown.empty()) shown += '.';
    shown += x;
  }
  const auto bad = [&] { return Fail(Errorf("invaild vless decryption value: {}", shown)); };
  if (f.size() <= 3 || f[0] != "mlkem768x25519plus") return bad();
  std::uint32_t mode = 0;
  if (f[1] == "native") mode = 0;
  else if (f[1] == "xorpub") mode = 1;
  else if (f[1] == "random") mode = 2;
  else return bad();
  // "600s" gives from = 600 and to = 0, and "300-600s" gives 300 and 600. Handshake treats a zero
  // upper bound as a request to vary the single value.
  std::string_view life = f[2];
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  std::int64_t from = 0, to = 0;
  const auto num = [](std::string_view s, std::int64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  if (auto dash = life.find('-'); dash != std::string_view::npos) {
    if (!num(life.substr(0, dash), from) || !num(life.substr(dash + 1), to)) return bad();
  } else if (!num(life, from)) {
    return bad();
  }
  std::vector<Bytes> keys;
  std::string padding;
  for (std::size_t i = 3; i < f.size(); ++i) {
    if (f[i].size() >= 20) {
      auto k = VencDecodeKey(f[i]);
      // 32 bytes are an X25519 private key and 64 an ML-KEM-768 seed.
      if (!k || (k->size() != 32 && k->size() != 64)) return bad();
      keys.push_back(std::move(*k));
    } else {
      if (!padding.empty()) padding += '.';
      padding += f[i];
    }
  }
  auto s = std::make_shared<ServerInstance>();
  if (auto r = s->Init(keys, mode, from, to, padding); !r) {
    (void)s->Close();
    return Fail(Errorf("failed to use decryption: {}", r.error()));
  }
  return s;
}

// ---- client

Result<void> ClientInstance::Init(const std::vector<Bytes>& key_bytes, std::uint32_t mode, std::uint32_t secs,
                                  std::string_view padding) {
  if (!keys.empty()) return Fail(Error("already initialized"));
  if (key_bytes.empty()) return Fail(Error("empty nfsPKeysBytes"));
  std::vector<Key> ks;
  int relays = 0;
  for (const auto& k : key_bytes) {
    if (k.size() == 32) {
      if (auto p = X25519Public(k); !p) return Fail(p.error());
      ks.push_back({true, k});
      // Room for a 32-byte public key and the 32-byte hash of the key after it. An ML-KEM key
      // needs a 1088-byte ciphertext and a hash, 1120 in all.
      relays += 64;
    } else {
      if (k.size() != crypto::kMlKem768EncapsulationKeySize) return Fail(Error("mlkem768: invalid encapsulation key"));
      // Encapsulates once to check the key and drops the result.
      if (auto e = crypto::MlKem768Encapsulate(SV(k)); !e) return Fail(e.error());
      ks.push_back({false, k});
      relays += 1120;
    }
    hash32s.push_back(Blake3Half(k));
  }
  // The last key has no hash after it. One X25519 and one ML-KEM key give 64 + 1120 - 32 = 1152
  // bytes.
  relays_length = relays - 32;
  xor_mode = mode;
  seconds = secs;
  if (auto r = ParsePadding(padding, padding_lens, padding_gaps); !r) return r;
  // Set last, because Handshake takes an empty list as a sign that Init has not succeeded.
  keys = std::move(ks);
  return {};
}

namespace {

// The relay block and the last secret, client side.
struct VencRelay {
  Bytes block;
  Bytes s_last;
};

// Builds one layer for each server key: a fresh public key or ciphertext, followed by the masked
// hash of the next key. Each secret masks that hash and the first 32 bytes of the next layer, so
// the server has to open the layers in order. The last secret goes on to key the handshake AEAD.
Result<VencRelay> VencBuildRelay(const ClientInstance& c, std::span<const std::uint8_t> iv) {
  VencRelay r;
  r.block.reserve(static_cast<std::size_t>(c.relays_length));
  CTRPtr prev;  // key stream of the previous secret, past its h bytes
  for (std::size_t k = 0; k < c.keys.size(); ++k) {
    const auto& key = c.keys[k];
    Bytes part, secret;
    if (key.x25519) {
      auto [priv, pub] = X25519Generate(c.random);
      auto s = X25519(priv, key.bytes);
      if (!s) return Fail(s.error());
      part = std::move(pub);
      secret = std::move(*s);
    } else {
      auto e = crypto::MlKem768Encaps(SV(key.bytes), SV(DrawBytes(c.random, 32)));
      if (!e) return Fail(e.error());
      part = FromSV(e->ciphertext);
      secret = FromSV(e->shared_secret);
    }
    // In both masking modes the whole part is covered by a stream made from the server's public
    // key and the IV.
    if (c.xor_mode > 0) NewCTR(key.bytes, iv)->XOR(part);
    if (k > 0) prev->XOR(std::span(part).first(32));
    r.block.insert(r.block.end(), part.begin(), part.end());
    if (k + 1 < c.keys.size()) {
      auto ctr = NewCTR(secret, iv);
      std::array<std::uint8_t, 32> h = c.hash32s[k + 1];
      ctr->XOR(h);
      r.block.insert(r.block.end(), h.begin(), h.end());
      // The stream stands 32 bytes in, just past the hash, and carries on over the next part; the
      // server relies on the same position.
      prev = std::move(ctr);
    }
    r.s_last = std::move(secret);
  }
  return r;
}

}  // namespace

Task<Result<std::unique_ptr<CommonConn>>> ClientInstance::Handshake(net::ConnPtr conn) {
  if (keys.empty()) co_return Fail(Error("uninitialized"));
  const bool aes = HasAESGCMHardware();
  const auto plan = CreatPadding(padding_lens, padding_gaps);
  std::array<std::uint8_t, 16> iv{};
  Draw(random, iv);
  auto relay = VencBuildRelay(*this, iv);
  if (!relay) co_return Fail(relay.error());
  auto A = NewAEAD(iv, relay->s_last, aes);
  const std::size_t R = static_cast<std::size_t>(relays_length);

  // The handshake bytes go on the carrier; the masking layer (mode
  // "random") only sees records, so it is put in place afterwards.
  net::Conn* const raw = conn.get();
  XorConn* x = nullptr;
  const auto wrap = [&] {
    if (xor_mode == 2) {
      auto xc = std::make_unique<XorConn>(std::move(conn));
      x = xc.get();
      conn = std::move(xc);
    }
    auto c = std::make_unique<CommonConn>(std::move(conn), aes);
    c->xor_conn = x;
    return c;
  };

  // The shared lock keeps expire, pfs_key and ticket consistent with each other while they are
  // copied into the request.
  if (seconds != 0) {
    std::shared_lock lock(mu);
    if (std::chrono::system_clock::now() < expire) {
      auto cc = wrap();
      cc->united_key = Cat({pfs_key, relay->s_last});
      Bytes req = Cat({iv, relay->block});
      const std::size_t off = req.size();
      req.resize(off + 18 + 32);
      std::uint8_t len[2];
      // A length of 32, the sealed 16-byte ticket, tells the server this is 0-RTT; a full key
      // share has at least 1232.
      PutBE16(len, 32);
      A->Seal(req.data() + off, nullptr, len, {});
      A->Seal(req.data() + off + 18, nullptr, ticket, {});
      lock.unlock();
      const std::span<const std::uint8_t> sealed_ticket(req.data() + off + 18, 32);
      // The sealed ticket is the context of this direction's key, and the server derives its
      // receiving key from the same 32 bytes.
      cc->aead = NewAEAD(sealed_ticket, cc->united_key, aes);
      cc->client = shared_from_this();
      if (x != nullptr) {
        x->ctr = NewCTR(cc->united_key, iv);
        // The request passes through XorConn in front of the first record and must stay unmasked,
        // as must the server's 16 random bytes on the way back.
        x->out_skip = static_cast<long>(req.size());
        x->in_skip = 16;
      }
      // Nothing has been sent yet: the request leaves with the first Write, and peer_aead stays
      // unset until the first Read.
      cc->pre_write = std::move(req);
      co_return cc;
    }
  }

  // 1-RTT.
  const Bytes seed = DrawBytes(random, 64);
  auto kem = crypto::MlKem768KeyGen(SV(std::span(seed).first(32)), SV(std::span(seed).subspan(32)));
  // No structured bindings in coroutines: g++ 12 misplaces them.
  const auto eph = X25519Generate(random);
  const Bytes& epriv = eph.first;
  const Bytes& epk = eph.second;
  const std::size_t P = static_cast<std::size_t>(plan.total);
  // 16 for the IV, R for the relay block, 18 for a sealed length, 1232 for the key share (1184 +
  // 32 + 16), and P for the padding with its own sealed length.
  Bytes req(R + P + 1266);
  std::memcpy(req.data(), iv.data(), 16);
  std::memcpy(req.data() + 16, relay->block.data(), R);
  std::size_t off = 16 + R;
  std::uint8_t len[2];
  PutBE16(len, 1232);
  A->Seal(req.data() + off, nullptr, len, {});
  off += 18;
  Bytes keyshare = Cat({FromSV(kem.encapsulation_key), epk});
  A->Seal(req.data() + off, nullptr, keyshare, {});
  off += 1232;
  // With P = 111 the length is 93, made of 77 zeros and a 16-byte tag, and 18 more bytes hold the
  // sealed length itself.
  PutBE16(len, P - 18);
  A->Seal(req.data() + off, nullptr, len, {});
  off += 18;
  {
    Bytes zeros(P - 34, 0);
    A->Seal(req.data() + off, nullptr, zeros, {});
  }
  if (auto w = co_await WritePieces(*raw, req, R + 1266, plan); !w) co_return Fail(w.error());

  auto cc = wrap();
  Bytes reply(1136);
  if (auto r = co_await ReadExact(*raw, reply); !r) co_return Fail(r.error());
  // The reply comes under the same key as the request, so it uses a fixed nonce far from the
  // counter values the client has used.
  if (auto o = A->Open(reply.data(), &kMaxNonce, reply, {}); !o) co_return Fail(o.error());
  auto km = crypto::MlKem768Decaps(kem.decapsulation_key, SV(std::span(reply).first(1088)));
  if (!km) co_return Fail(km.error());
  auto kx = X25519(epriv, std::span(reply).subspan(1088, 32));
  if (!kx) co_return Fail(kx.error());
  // The server joins its secrets in the same order. The first 64 bytes are the fresh part, which
  // is what a ticket stores.
  cc->united_key = Cat({FromSV(*km), *kx, relay->s_last});
  cc->aead = NewAEAD(keyshare, cc->united_key, aes);
  cc->peer_aead = NewAEAD(std::span(reply).first(1120), cc->united_key, aes);

  std::array<std::uint8_t, 32> sealed_t{};
  if (auto r = co_await ReadExact(*raw, sealed_t); !r) co_return Fail(r.error());
  std::array<std::uint8_t, 16> T{};
  if (auto o = cc->peer_aead->Open(T.data(), nullptr, sealed_t, {}); !o) co_return Fail(o.error());
  // The first two bytes of the ticket are its lifetime in seconds. Zero means the server keeps no
  // session, so nothing is stored.
  const std::size_t lifetime = BE16(T.data());
  if (seconds != 0 && lifetime != 0) {
    std::unique_lock lock(mu);
    expire = std::chrono::system_clock::now() + std::chrono::seconds(lifetime);
    pfs_key = Bytes(cc->united_key.begin(), cc->united_key.begin() + 64);
    ticket = T;
  }
  std::array<std::uint8_t, 18> sealed_len{};
  if (auto r = co_await ReadExact(*raw, sealed_len); !r) co_return Fail(r.error());
  if (auto o = cc->peer_aead->Open(sealed_len.data(), nullptr, sealed_len, {}); !o) co_return Fail(o.error());
  const std::size_t pad = BE16(sealed_len.data());
  // Only the size matters here. The body stays unread so that the caller can start writing without
  // waiting for the server's gaps.
  cc->peer_padding = Bytes(pad);
  if (x != nullptr) {
    x->ctr = NewCTR(cc->united_key, iv);
    x->peer_ctr = NewCTR(cc->united_key, T);
    x->out_skip = 0;
    // The padding body is not masked but will be read through XorConn, so it has to be stepped
    // over.
    x->in_skip = static_cast<long>(pad);
  }
  co_return cc;
}

// ---- server

Result<void> ServerInstance::Init(const std::vector<Bytes>& key_bytes, std::uint32_t mode, std::int64_t from,
                                  std::int64_t to, std::string_view padding) {
  if (!keys.empty()) return Fail(Error("already initialized"));
  if (key_bytes.empty()) return Fail(Error("empty nfsSKeysBytes"));
  std::vector<Key> ks;
  std::vector<Bytes> pubs;
  int relays = 0;
  for (const auto& k : key_bytes) {
    if (k.size() == 32) {
      auto sk = X25519Private(k);
      if (!sk) return Fail(sk.error());
      ks.push_back({true, k});
      pubs.push_back(X25519PublicOf(sk->get()));
      relays += 64;
    } else {
      if (k.size() != 64) return Fail(Error("mlkem768: invalid seed length"));
      auto kp = crypto::MlKem768KeyGen(SV(std::span(k).first(32)), SV(std::span(k).subspan(32)));
      ks.push_back({false, FromSV(kp.decapsulation_key)});
      pubs.push_back(FromSV(kp.encapsulation_key));
      relays += 1120;
    }
    // Hashes the public key, not the private one, so the value matches what the client computed
    // from its own list.
    hash32s.push_back(Blake3Half(pubs.back()));
  }
  relays_length = relays - 32;
  xor_mode = mode;
  seconds_from = from;
  seconds_to = to;
  if (auto r = ParsePadding(padding, padding_lens, padding_gaps); !r) return r;
  keys = std::move(ks);
  public_keys = std::move(pubs);
  if (seconds_from > 0 || seconds_to > 0) tickets.reserve(1024);
  return {};
}

Result<void> ServerInstance::Close() {
  std::unique_lock lock(mu);
  // The flag is set first, so the expiry task finds it when the cancelled timer wakes it.
  closed = true;
  // Wake the expiry task now rather than at its next minute.
  if (auto t = timer_.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  return {};
}

// The caller must hold mu. lasts[m] names the newest ticket due in minute m, and tickets are kept
// in order of issue, so everything from the front up to that one goes. Tickets of a minute that
// was missed go with the next minute that has an entry.
void ServerInstance::ExpireMinute(std::int64_t m) {
  std::array<std::uint8_t, 16> last{};
  if (auto it = lasts.find(m); it != lasts.end()) last = it->second;
  lasts.erase(m);
  lasts.erase(m - 1);
  if (last == std::array<std::uint8_t, 16>{}) return;
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    sessions.erase(tickets[i]);
    if (tickets[i] == last) {
      tickets.erase(tickets.begin(), tickets.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return;
    }
  }
}

// Holds the server weakly, so a waiting task does not keep it alive; it ends at the first wake-up
// after the server is closed or gone.
Task<void> ServerInstance::ExpiryTask(std::weak_ptr<ServerInstance> weak,
                                      std::shared_ptr<boost::asio::steady_timer> timer) {
  for (;;) {
    timer->expires_after(std::chrono::seconds(60));
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (!self) co_return;
    // Declared after self, so the mutex is released before what may be the last reference to the
    // server.
    std::unique_lock lock(self->mu);
    if (self->closed) co_return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    self->ExpireMinute(now / 60);
  }
}

// Reads the client's request and answers it in one of two ways, chosen by the first sealed length.
// If record holds a buffer, it collects the bytes read until that length opens. A failure before
// then leaves them to the caller, and success clears them.
Task<Result<std::unique_ptr<CommonConn>>> ServerInstance::Handshake(net::ConnPtr conn, std::optional<Bytes>* record) {
  if (keys.empty()) co_return Fail(Error("uninitialized"));
  const bool zero_rtt = seconds_from > 0 || seconds_to > 0;
  if (zero_rtt) {
    // The expiry task lives on the executor of the first handshake.
    auto ex = co_await asio::this_coro::executor;
    std::call_once(task_started_, [&] {
      auto timer = std::make_shared<asio::steady_timer>(ex);
      {
        std::unique_lock lock(mu);
        timer_ = timer;
      }
      asio::co_spawn(ex, ExpiryTask(weak_from_this(), timer), asio::detached);
    });
  }
  // Pointers, not references: g++ 12 loses reference locals of coroutines.
  net::Conn* const c = conn.get();
  const auto feed = [&](std::span<const std::uint8_t> b) {
    if (record != nullptr && record->has_value()) (*record)->insert((*record)->end(), b.begin(), b.end());
  };
  const std::size_t R = static_cast<std::size_t>(relays_length);
  Bytes head(16 + R);
  if (auto r = co_await ReadExact(*c, head); !r) co_return Fail(r.error());
  feed(head);
  const std::span<const std::uint8_t> iv(head.data(), 16);
  std::size_t off = 16;
  CTRPtr prev;
  Bytes secret;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::size_t plen = keys[k].x25519 ? 32 : 1088;
    std::span<std::uint8_t> part(head.data() + off, plen);
    // Undoes what VencBuildRelay put on this part, using the previous secret's stream just after
    // the hash.
    if (k > 0) prev->XOR(part.first(32));
    if (xor_mode > 0) NewCTR(public_keys[k], iv)->XOR(part);
    if (keys[k].x25519) {
      // X25519 ignores this bit, so without the test two different byte strings would give the
      // same secret.
      if ((part[31] & 0x80) != 0) {
        co_return Fail(Error("the highest bit of the last byte of the peer-sent X25519 public key is not 0"));
      }
      auto s = X25519(keys[k].priv, part);
      if (!s) co_return Fail(s.error());
      secret = std::move(*s);
    } else {
      auto s = crypto::MlKem768Decaps(SV(keys[k].priv), SV(part));
      if (!s) co_return Fail(s.error());
      secret = FromSV(*s);
    }
    off += plen;
    if (k + 1 < keys.size()) {
      auto ctr = NewCTR(secret, iv);
      std::span<std::uint8_t> h(head.data() + off, 32);
      ctr->XOR(h);
      // The client must mean the same next key as this server's list, so a different key or order
      // is noticed before that layer is opened.
      if (!std::equal(h.begin(), h.end(), hash32s[k + 1].begin())) {
        std::vector<int> v(h.begin(), h.end());
        co_return Fail(Errorf("unexpected hash32: [{}]", fmt::join(v, " ")));
      }
      off += 32;
      prev = std::move(ctr);
    }
  }
  bool aes = true;
  auto A = NewAEAD(iv, secret, aes);
  std::array<std::uint8_t, 18> sealed_len{};
  if (auto r = co_await ReadExact(*c, sealed_len); !r) co_return Fail(r.error());
  feed(sealed_len);
  std::array<std::uint8_t, 2> len{};
  if (!A->Open(len.data(), nullptr, sealed_len, {})) {
    // The client does not say which cipher it chose, so the server tries AES first. The failed
    // attempt moved the counter, hence a new AEAD; sealed_len is still intact because the output
    // went elsewhere.
    aes = false;
    A = NewAEAD(iv, secret, aes);
    if (auto o = A->Open(len.data(), nullptr, sealed_len, {}); !o) co_return Fail(o.error());
  }
  if (record != nullptr) record->reset();
  const std::size_t L = BE16(len.data());

  XorConn* x = nullptr;
  if (xor_mode == 2) {
    auto xc = std::make_unique<XorConn>(std::move(conn));
    x = xc.get();
    conn = std::move(xc);
  }
  auto cc = std::make_unique<CommonConn>(std::move(conn), aes);
  cc->xor_conn = x;

  if (L == 32) {
    if (!zero_rtt) co_return Fail(Error("0-RTT is not allowed"));
    std::array<std::uint8_t, 32> sealed_t{};
    if (auto r = co_await ReadExact(*c, sealed_t); !r) co_return Fail(r.error());
    std::array<std::uint8_t, 16> T{};
    if (auto o = A->Open(T.data(), nullptr, sealed_t, {}); !o) co_return Fail(o.error());
    std::shared_ptr<ServerSession> session;
    {
      std::shared_lock lock(mu);
      // Copying the pointer keeps the session alive if it expires after the lock is released.
      if (auto it = sessions.find(T); it != sessions.end()) session = it->second;
    }
    if (!session) {
      Bytes noise(static_cast<std::size_t>(RandBetween(1279, 2279)));
      // Drawn again as long as the first five bytes would pass for a record header.
      do Random(noise);
      while (!DecodeHeader(std::span(noise).first(5)).error);
      (void)co_await WriteAll(*c, noise);
      co_return Fail(Error("expired ticket"));
    }
    std::array<std::uint8_t, 32> s_last{};
    std::memcpy(s_last.data(), secret.data(), 32);
    {
      std::lock_guard lock(session->mu);
      // A client makes new ephemeral values for each handshake, so a secret seen before in this
      // session means a repeated request.
      if (!session->nfs_keys.insert(s_last).second) co_return Fail(Error("replay detected"));
    }
    cc->united_key = Cat({session->pfs_key, secret});
    Bytes random(16);
    Draw(this->random, random);
    cc->aead = NewAEAD(random, cc->united_key, aes);
    cc->peer_aead = NewAEAD(sealed_t, cc->united_key, aes);
    if (x != nullptr) {
      x->ctr = NewCTR(cc->united_key, random);
      x->peer_ctr = NewCTR(cc->united_key, iv);
      // The random bytes waiting in pre_write go out unmasked, while the client's next bytes
      // already start with a record header.
      x->out_skip = 16;
      x->in_skip = 0;
    }
    cc->pre_write = std::move(random);
    co_return cc;
  }
  if (L < 1232) co_return Fail(Error("too short length"));

  Bytes keyshare(L);
  if (auto r = co_await ReadExact(*c, keyshare); !r) co_return Fail(r.error());
  if (auto o = A->Open(keyshare.data(), nullptr, keyshare, {}); !o) co_return Fail(o.error());
  keyshare.resize(L - kTagSize);
  auto enc = crypto::MlKem768Encaps(SV(std::span(keyshare).first(1184)), SV(DrawBytes(random, 32)));
  if (!enc) co_return Fail(enc.error());
  const auto eph = X25519Generate(random);
  const Bytes& spriv = eph.first;
  const Bytes& spk = eph.second;
  auto kx = X25519(spriv, std::span(keyshare).subspan(1184, 32));
  if (!kx) co_return Fail(kx.error());
  const Bytes km = FromSV(enc->shared_secret);
  cc->united_key = Cat({km, *kx, secret});
  Bytes ct_spk = Cat({FromSV(enc->ciphertext), spk});
  cc->aead = NewAEAD(ct_spk, cc->united_key, aes);
  cc->peer_aead = NewAEAD(std::span(keyshare).first(1216), cc->united_key, aes);

  std::array<std::uint8_t, 16> T{};
  Draw(random, T);
  std::int64_t b = 0;
  if (seconds_to != 0) b = RandBetween(seconds_from, seconds_to);
  else b = RandBetween(50, 100) * seconds_from / 100;
  PutBE16(T.data(), static_cast<std::size_t>(b));
  if (b > 0) {
    std::unique_lock lock(mu);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Uses the longest possible lifetime for every ticket, so their order of issue is also their
    // order of expiry. At second 6000 with 600 the entry is 6600 / 60 + 2 = 112, a minute that
    // begins 120 seconds after the ticket's latest end.
    lasts[(now + std::max(seconds_from, seconds_to)) / 60 + 2] = T;
    tickets.push_back(T);
    auto s = std::make_shared<ServerSession>();
    s->pfs_key = Bytes(cc->united_key.begin(), cc->united_key.begin() + 64);
    sessions[T] = std::move(s);
  }
  const auto plan = CreatPadding(padding_lens, padding_gaps);
  const std::size_t Q = static_cast<std::size_t>(plan.total);
  // 1088 + 32 + 16 bytes for the key exchange, 32 for the sealed ticket, and Q for the padding
  // with its sealed length.
  Bytes reply(1168 + Q);
  // The client opens this with the same fixed nonce, and A's own counter stays in place for the
  // client's padding below.
  A->Seal(reply.data(), &kMaxNonce, ct_spk, {});
  cc->aead->Seal(reply.data() + 1136, nullptr, T, {});
  std::uint8_t qlen[2];
  PutBE16(qlen, Q - 18);
  cc->aead->Seal(reply.data() + 1168, nullptr, qlen, {});
  {
    Bytes zeros(Q - 34, 0);
    cc->aead->Seal(reply.data() + 1186, nullptr, zeros, {});
  }
  if (auto w = co_await WritePieces(*c, reply, 1168, plan); !w) co_return Fail(w.error());

  // The client's padding may trickle in with gaps, so it is read after the reply has gone out.
  // These are the third and fourth pieces opened with A, matching the client's four seals.
  if (auto r = co_await ReadExact(*c, sealed_len); !r) co_return Fail(r.error());
  if (auto o = A->Open(len.data(), nullptr, sealed_len, {}); !o) co_return Fail(o.error());
  Bytes pad(BE16(len.data()));
  if (auto r = co_await ReadExact(*c, pad); !r) co_return Fail(r.error());
  if (auto o = A->Open(pad.data(), nullptr, pad, {}); !o) co_return Fail(o.error());
  if (x != nullptr) {
    x->ctr = NewCTR(cc->united_key, T);
    x->peer_ctr = NewCTR(cc->united_key, iv);
  }
  co_return cc;
}

}  // namespace zentra::transport::vless::encryption
