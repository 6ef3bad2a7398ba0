/*
 * Implements digests, checksums, randomness, stream generators and byte-order helpers over OpenSSL
 * and the engine clock. Random bytes, random numbers and the time first consult one process-wide
 * source pointer; while it is null they come from RAND_bytes, a per-thread Mersenne Twister and
 * ntp::Now. The two generators, by contrast, depend only on their seed or key and on the calls
 * already made, so two ends that start alike and draw in the same order stay in step.
 */
#include "transport/ssr/tools/tools.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include "ntp/ntp.h"

namespace zentra::transport::ssr::tools {

namespace {

// The buffer starts at the largest digest size and is cut to the length reported: 16 bytes for
// MD5, 20 for SHA-1.
Bytes SsrHmac(const EVP_MD* md, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

Bytes SsrDigest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

// Not owned, so an installed source must live until it is replaced.
std::atomic<Source*> g_ssr_source{nullptr};

// One generator per thread needs no lock; its numbers are not meant for secrets.
std::uint64_t SsrFastRand() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

}  // namespace

Bytes HmacMD5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return SsrHmac(EVP_md5(), key, data);
}
Bytes HmacSHA1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return SsrHmac(EVP_sha1(), key, data);
}
Bytes MD5Sum(std::span<const std::uint8_t> data) { return SsrDigest(EVP_md5(), data); }
Bytes SHA1Sum(std::span<const std::uint8_t> data) { return SsrDigest(EVP_sha1(), data); }

std::uint32_t CRC32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    c ^= b;
    // The subtraction makes a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::uint32_t Adler32(std::span<const std::uint8_t> data) {
  // Starting a at 1 makes empty input give 1. The single byte 0x01 gives a = 2, b = 2 and the
  // result 0x00020002.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t x : data) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void SetSourceForTest(Source* s) { g_ssr_source.store(s); }

void RandBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (auto* s = g_ssr_source.load()) return s->Fill(out);
  RAND_bytes(out.data(), static_cast<int>(out.size()));
}

void AppendRandBytes(Bytes& b, int n) {
  if (n <= 0) return;
  const std::size_t at = b.size();
  b.resize(at + static_cast<std::size_t>(n));
  RandBytes(std::span(b).subspan(at));
}

std::uint64_t RandIntn(std::uint64_t n) {
  if (auto* s = g_ssr_source.load()) return s->Next() % n;
  return SsrFastRand() % n;
}

std::int64_t NowSeconds() {
  if (auto* s = g_ssr_source.load()) return s->Now();
  return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
}

// The result adds the new s[1] to the old one. From {1, 2}, x becomes 0x800001, the new state is
// {2, 0x800043} and the result is 0x800045.
std::uint64_t XorShift128Plus::Next() {
  std::uint64_t x = s[0];
  const std::uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  s[1] = x ^ y ^ (x >> 17) ^ (y >> 26);
  return s[1] + y;
}

namespace {
// Starts at byte 7 so that byte 0 ends lowest, whatever the host's byte order.
std::uint64_t SsrLE64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

void XorShift128Plus::InitFromBin(std::span<const std::uint8_t> bin) {
  std::uint8_t full[16] = {};
  std::copy_n(bin.begin(), std::min<std::size_t>(16, bin.size()), full);
  s[0] = SsrLE64(full);
  s[1] = SsrLE64(full + 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const std::uint8_t> bin, std::size_t length) {
  std::uint8_t full[16] = {};
  std::copy_n(bin.begin(), std::min<std::size_t>(16, bin.size()), full);
  // Only the low 16 bits of the length enter the seed.
  full[0] = static_cast<std::uint8_t>(length);
  full[1] = static_cast<std::uint8_t>(length >> 8);
  s[0] = SsrLE64(full);
  s[1] = SsrLE64(full + 8);
  for (int i = 0; i < 4; ++i) Next();
}

RC4::RC4(std::span<const std::uint8_t> key) {
  for (int i = 0; i < 256; ++i) s_[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    // An empty key counts as zero bytes, which avoids a remainder by zero.
    j = static_cast<std::uint8_t>(j + s_[i] + (key.empty() ? 0 : key[i % key.size()]));
    std::swap(s_[i], s_[j]);
  }
}

// The state carries over between calls, so a buffer applied in pieces gives the same bytes as one
// applied whole.
void RC4::Apply(std::span<std::uint8_t> b) {
  for (auto& x : b) {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    x ^= s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
  }
}

void PutU16LE(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32LE(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutU16BE(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace zentra::transport::ssr::tools
