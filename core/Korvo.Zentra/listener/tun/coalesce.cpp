/*
 * Merges TCP segments by keeping one copied header block and a list of pointers to their payloads.
 * Add first flushes the run and then passes on a frame that is not plain data; a frame that Joins
 * accepts extends the run, and any other plain frame flushes it and, unless pushed, opens a new
 * one. Flushing before each such step keeps arrival order. Flush rewrites lengths and checksums
 * only for two or more segments, so a lone one leaves with its header unchanged. Callers end a
 * burst with Flush, since a run may still be held.
 */
#include "listener/tun/coalesce.h"

#include <cstring>

#include "listener/tun/device.h"

namespace zentra::listener::tun::packet {
namespace {

// The offload header's fields (host order) and values.
constexpr std::size_t kHeader = kVnetHeaderSize;
constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kGsoTcp4 = 1, kGsoTcp6 = 4;
// The largest length the IP headers can state.
constexpr std::size_t kMaxIpLength = 65535;
// Segments of one run, well below the system's limit of pieces per write.
constexpr std::size_t kMaxSegments = 64;

std::uint32_t CoLoad32(const std::byte* p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) | (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}
void CoStoreBig16(std::byte* p, std::size_t v) {
  p[0] = static_cast<std::byte>((v >> 8) & 0xff);
  p[1] = static_cast<std::byte>(v & 0xff);
}
// Offload header fields are in host order, unlike the packet's own; memcpy avoids an unaligned
// store.
void CoStoreHost16(std::byte* p, std::size_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  std::memcpy(p, &u, 2);
}

}  // namespace

// Needs a held run and a frame Add has found plain, since it reads head_ and assumes fixed IP
// header sizes.
bool Coalescer::Joins(std::span<const std::byte> frame, const View& v) const {
  const std::byte* p = frame.data() + kHeader;
  const std::byte* t = p + v.l4;
  const std::size_t payload = v.size - v.payload;
  const std::size_t thl = v.payload - v.l4;
  const std::byte* b = head_.data() + kHeader;
  const std::byte* bt = b + l4_;
  if (count_ >= kMaxSegments || v.version != version_ || v.l4 != l4_ || thl != tcp_header_) return false;
  // A shorter payload may join as the last one. With 40 header bytes and 1460-byte segments, 44
  // fit (64280) and the next would make 65740, so it is refused.
  if (payload > segment_ || length_ + payload > kMaxIpLength) return false;
  if (CoLoad32(t + 4) != next_seq_) return false;
  // Same addresses, ports, acknowledgement, options; same traffic class and
  // hop limit.
  if (version_ == 4) {
    if (std::memcmp(p + 12, b + 12, 8) != 0 || p[1] != b[1] || p[8] != b[8]) return false;
  } else {
    if (std::memcmp(p + 8, b + 8, 32) != 0 || std::memcmp(p, b, 4) != 0 || p[7] != b[7]) return false;
  }
  // Equal header lengths were checked above, so the options compare over the same span. Window and
  // flags may differ; Add takes them from the newest segment.
  return std::memcmp(t, bt, 4) == 0 && std::memcmp(t + 8, bt + 8, 4) == 0 &&
         std::memcmp(t + 20, bt + 20, thl - 20) == 0;
}

void Coalescer::Out(std::span<const std::byte> frame) {
  const iovec one{const_cast<std::byte*>(frame.data()), frame.size()};
  sink_(std::span<const iovec>(&one, 1));
}

bool Coalescer::Add(std::span<const std::byte> frame, const View& v) {
  const std::size_t payload = v.size - v.payload;
  // Plain acknowledged data of one segment, without IP options or extension
  // headers; the last of a run may push.
  const bool plain = v.proto == kTCP && frame.size() == kHeader + v.size && frame[1] == std::byte{0} &&
                     payload > 0 && (v.tcp_flags & ~0x08) == kAck &&
                     ((v.version == 4 && v.l4 == 20) || (v.version == 6 && v.l4 == 40));
  if (!plain) {
    Flush();
    Out(frame);
    return false;
  }
  const bool push = (v.tcp_flags & 0x08) != 0;
  const auto body = frame.subspan(kHeader + v.payload);
  if (count_ > 0 && Joins(frame, v)) {
    parts_.push_back({const_cast<std::byte*>(body.data()), body.size()});
    std::byte* t = head_.data() + kHeader + l4_;
    const std::byte* nt = frame.data() + kHeader + v.l4;
    t[13] = nt[13];                   // flags: the push of the last
    std::memcpy(t + 14, nt + 14, 2);  // its window
    ++count_;
    length_ += payload;
    next_seq_ += static_cast<std::uint32_t>(payload);
    // Every segment but the last must have exactly segment_ bytes, as the kernel is given only
    // that one size.
    if (push || payload < segment_) {
      Flush();
      return false;
    }
    return true;
  }
  Flush();
  if (push) {
    Out(frame);
    return false;
  }
  head_.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kHeader + v.payload));
  // Slot 0 is reserved for the header block, which Flush fills in once the header is final.
  parts_.assign({iovec{nullptr, 0}, iovec{const_cast<std::byte*>(body.data()), body.size()}});
  count_ = 1;
  length_ = v.size;
  segment_ = payload;
  l4_ = v.l4;
  tcp_header_ = v.payload - v.l4;
  version_ = v.version;
  next_seq_ = CoLoad32(frame.data() + kHeader + v.l4 + 4) + static_cast<std::uint32_t>(payload);
  return true;
}

void Coalescer::Flush() {
  if (count_ == 0) return;
  if (count_ > 1) {
    std::byte* h = head_.data();
    std::byte* p = h + kHeader;
    std::byte* t = p + l4_;
    const std::size_t tcp_len = length_ - l4_;
    std::uint32_t pseudo = 0;
    if (version_ == 4) {
      CoStoreBig16(p + 2, length_);
      // The checksum field must be zero while the header is summed.
      CoStoreBig16(p + 10, 0);
      CoStoreBig16(p + 10, Finish(Sum(std::span<const std::byte>(p, l4_))));
      pseudo = Sum(std::span<const std::byte>(p + 12, 8));
    } else {
      // IPv6 states its length without the fixed 40-byte header, IPv4 with its header.
      CoStoreBig16(p + 4, length_ - 40);
      pseudo = Sum(std::span<const std::byte>(p + 8, 32));
    }
    pseudo += kTCP;
    pseudo += static_cast<std::uint32_t>(tcp_len);
    // Left partial: the kernel takes the run as checked, and would finish
    // the sums itself if it ever sent the segments on.
    CoStoreBig16(t + 16, static_cast<std::uint16_t>(~Finish(pseudo)));
    h[0] = static_cast<std::byte>(kNeedsChecksum);
    h[1] = static_cast<std::byte>(version_ == 4 ? kGsoTcp4 : kGsoTcp6);
    CoStoreHost16(h + 2, l4_ + tcp_header_);
    CoStoreHost16(h + 4, segment_);
    // The checksum is to start at the TCP header and be stored 16 bytes into it.
    CoStoreHost16(h + 6, l4_);
    CoStoreHost16(h + 8, 16);
    ++joined_;
  }
  parts_[0] = {head_.data(), head_.size()};
  count_ = 0;
  sink_(parts_);
  // Drops the payload pointers, so the caller may reuse those buffers.
  parts_.clear();
}

}  // namespace zentra::listener::tun::packet
