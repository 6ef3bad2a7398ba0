/*
 * Wraps a connection so that writes leave as checksummed snappy chunks and reads return the
 * decoded bytes. Write has AppendSnappyFrames build the whole output in a scratch buffer and sends
 * it with one call. Read drains bytes already decoded; when there are none it reads from the inner
 * connection into Feed, which cuts the input into chunks for Chunk to verify and decode. The
 * stream identifier has to precede the data, so each direction keeps a flag for it.
 */
#include "transport/kcptun/compstream.h"

#include <nmmintrin.h>
#include <snappy.h>

#include <cstring>

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::kcptun {
namespace {

constexpr std::size_t kMaxBlock = 65536;
constexpr std::uint8_t kChunkCompressed = 0x00, kChunkUncompressed = 0x01, kChunkPadding = 0xfe,
                       kChunkStreamId = 0xff;
constexpr std::uint8_t kStreamId[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
const Error ErrSnappyCorrupt{"snappy: corrupt input"};

// Tables for taking eight bytes per step. t[0] is the usual byte table of the reflected
// polynomial, so t[0][128] is seven shifts and one XOR, 0x82f63b78. t[s][i] is the effect of byte
// i followed by s zero bytes.
struct Crc32cTable {
  std::uint32_t t[8][256];
  Crc32cTable() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
};

// Works on the raw register; Crc32c does the inversion before and after.
std::uint32_t Crc32cPortable(const std::uint8_t* p, std::size_t n, std::uint32_t c) {
  static const Crc32cTable tab;
  const auto& t = tab.t;
  while (n >= 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The register is 32 bits wide, so it mixes into the first four bytes only. The first byte
    // then uses t[7], as seven more follow it, and the last uses t[0]. This indexing relies on
    // little-endian loads.
    lo ^= c;
    c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][hi & 0xff] ^
        t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return c;
}

// The target attribute allows the SSE4.2 instructions in this one function, so it may be called
// only after the CPU check in Crc32c.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cHardware(const std::uint8_t* p, std::size_t n,
                                                                std::uint32_t c) {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = _mm_crc32_u64(c64, v);
    p += 8;
    n -= 8;
  }
  c = static_cast<std::uint32_t>(c64);
  while (n-- > 0) c = _mm_crc32_u8(c, *p++);
  return c;
}

// The framing format stores the checksum rotated right by 15 plus a constant, modulo 2^32: 0x8000
// rotates to 1 and becomes 0xa282ead9.
std::uint32_t MaskedCrc(std::span<const std::uint8_t> data) {
  const std::uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// Fills eight bytes. `len` counts the four checksum bytes as well as the payload, so the 5 stored
// bytes of "hello" give 9.
void PutChunkHeader(std::uint8_t* p, std::uint8_t type, std::size_t len, std::uint32_t crc) {
  p[0] = type;
  p[1] = static_cast<std::uint8_t>(len);
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len >> 16);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

}  // namespace

std::uint32_t Crc32c(std::span<const std::uint8_t> data, std::uint32_t crc) {
  static const bool hw = __builtin_cpu_supports("sse4.2");
  // Inverting on entry undoes the inversion of an earlier result, so passing that result as `crc`
  // continues the sum over joined data.
  crc = ~crc;
  crc = hw ? Crc32cHardware(data.data(), data.size(), crc) : Crc32cPortable(data.data(), data.size(), crc);
  return ~crc;
}

// Each block is framed on its own: 200000 bytes make three full blocks and one of 3392. Empty data
// adds no chunk.
void AppendSnappyFrames(std::span<const std::uint8_t> data, bool first, std::vector<std::uint8_t>& out) {
  if (first) out.insert(out.end(), std::begin(kStreamId), std::end(kStreamId));
  while (!data.empty()) {
    const auto block = data.first(std::min(kMaxBlock, data.size()));
    data = data.subspan(block.size());
    const std::uint32_t crc = MaskedCrc(block);
    const std::size_t at = out.size();
    // Makes room for the worst case, and both branches trim it afterwards. `at` is an index
    // because resizing may move the buffer.
    out.resize(at + 8 + snappy::MaxCompressedLength(block.size()));
    std::size_t clen = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(block.data()), block.size(),
                        reinterpret_cast<char*>(out.data() + at + 8), &clen);
    // A full block must shrink below 65536 - 8192 = 57344 bytes to go out compressed.
    if (clen >= block.size() - block.size() / 8) {
      // Hardly smaller: stored as it is.
      PutChunkHeader(out.data() + at, kChunkUncompressed, block.size() + 4, crc);
      std::memcpy(out.data() + at + 8, block.data(), block.size());
      out.resize(at + 8 + block.size());
    } else {
      PutChunkHeader(out.data() + at, kChunkCompressed, clen + 4, crc);
      out.resize(at + 8 + clen);
    }
  }
}

bool SnappyReader::Chunk(std::uint8_t type, std::span<const std::uint8_t> body) {
  if (type == kChunkStreamId) {
    if (body.size() != 6 || std::memcmp(body.data(), "sNaPpY", 6) != 0) return false;
    seen_id_ = true;
    return true;
  }
  if (!seen_id_) return false;
  if (type == kChunkCompressed || type == kChunkUncompressed) {
    if (body.size() < 4) return false;
    const std::uint32_t want = std::uint32_t{body[0]} | std::uint32_t{body[1]} << 8 | std::uint32_t{body[2]} << 16 |
                               std::uint32_t{body[3]} << 24;
    const auto payload = body.subspan(4);
    const std::size_t at = ready_.size();
    if (type == kChunkUncompressed) {
      if (payload.size() > kMaxBlock) return false;
      ready_.insert(ready_.end(), payload.begin(), payload.end());
    } else {
      std::size_t n = 0;
      const auto* c = reinterpret_cast<const char*>(payload.data());
      // The claimed size is checked before the buffer grows, so a small chunk cannot demand more
      // than 64 KiB.
      if (!snappy::GetUncompressedLength(c, payload.size(), &n) || n > kMaxBlock) return false;
      ready_.resize(at + n);
      if (!snappy::RawUncompress(c, payload.size(), reinterpret_cast<char*>(ready_.data() + at))) return false;
    }
    if (MaskedCrc(std::span(ready_).subspan(at)) != want) return false;
    return true;
  }
  // 0x02-0x7f are reserved and may not be skipped; the rest are skippable.
  return type >= 0x80;
}

// Input may be cut anywhere; an incomplete chunk stays in `pending_` for the next call.
bool SnappyReader::Feed(std::span<const std::uint8_t> data) {
  pending_.insert(pending_.end(), data.begin(), data.end());
  std::size_t off = 0;
  bool ok = true;
  while (pending_.size() - off >= 4) {
    const std::uint8_t* h = pending_.data() + off;
    const std::size_t len = std::size_t{h[1]} | std::size_t{h[2]} << 8 | std::size_t{h[3]} << 16;
    // Data chunks are bounded by the largest compressed block; skippable
    // chunks may be longer but are not kept beyond one.
    if ((h[0] == kChunkCompressed || h[0] == kChunkUncompressed) &&
        len > 4 + snappy::MaxCompressedLength(kMaxBlock)) {
      ok = false;
      break;
    }
    if (pending_.size() - off - 4 < len) break;
    if (!Chunk(h[0], std::span(pending_).subspan(off + 4, len))) {
      ok = false;
      break;
    }
    off += 4 + len;
  }
  // Consumed chunks are dropped together here, so the rest is moved once instead of after each
  // chunk.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
  (void)kChunkPadding;
  return ok;
}

common::net::Task<Result<std::size_t>> CompStream::Read(std::span<std::byte> into) {
  while (true) {
    auto& ready = reader_.Ready();
    if (ready_off_ < ready.size()) {
      // A short `into` takes part of the data; the offset remembers where the next call goes on,
      // and the buffer is cleared once drained.
      const std::size_t n = std::min(into.size(), ready.size() - ready_off_);
      std::memcpy(into.data(), ready.data() + ready_off_, n);
      ready_off_ += n;
      if (ready_off_ == ready.size()) {
        ready.clear();
        ready_off_ = 0;
      }
      co_return n;
    }
    auto got = co_await conn_->Read(in_buf_);
    if (!got) co_return Fail(got.error());
    if (!reader_.Feed(std::span(reinterpret_cast<const std::uint8_t*>(in_buf_.data()), *got))) {
      co_return Fail(ErrSnappyCorrupt);
    }
  }
}

// `out_buf_` is lent to the inner connection until its write completes, so a second Write must not
// start before this one ends.
common::net::Task<Result<std::size_t>> CompStream::Write(std::span<const std::byte> from) {
  out_buf_.clear();
  AppendSnappyFrames(std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size()), !wrote_id_, out_buf_);
  wrote_id_ = true;
  auto w = co_await conn_->Write(std::as_bytes(std::span(out_buf_)));
  if (!w) co_return Fail(w.error());
  // Reports the caller's byte count, not the framed size that went out.
  co_return from.size();
}

}  // namespace zentra::transport::kcptun
