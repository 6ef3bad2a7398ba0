/*
 * Encodes and decodes the protocol's messages: the TCP request and response on a stream, and the
 * UDP message in a datagram. Lengths are QUIC varints, and the stream readers check each against a
 * limit before allocating for it. Stream messages end in random padding that the reader must
 * consume, because proxied bytes follow directly. UDP messages too large for a datagram are split
 * by FragUDPMessage and put together again by a Defragger.
 */
#include "transport/hysteria2/protocol.h"

#include <cstring>
#include <random>

#include "common/net/read_full.h"
#include "common/utils/crypto_rand.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::hysteria2 {

namespace {

// Both ends are included. The generator is per thread, so calls need no lock; it picks lengths and
// letters, while padding bytes come from CryptoRandom.
std::size_t RandomBetween(std::size_t lo, std::size_t hi) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

void PutText(Bytes& out, std::string_view text) {
  PutVarint(out, text.size());
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

void PutPadding(Bytes& out, std::size_t n) {
  PutVarint(out, n);
  std::vector<std::uint8_t> pad(n);
  (void)common::utils::CryptoRandom(pad);
  for (auto b : pad) out.push_back(static_cast<std::byte>(b));
}

// A length-prefixed text of at most `limit` bytes.
Task<Result<std::string>> ReadBoundedText(net::Conn& c, std::size_t limit, const Error& too_long) {
  auto n = co_await ReadVarint(c);
  if (!n) co_return Fail(n.error());
  // The length comes from the peer, so it is checked before the string is allocated.
  if (*n > limit) co_return Fail(too_long);
  std::string text(*n, '\0');
  if (auto ok = co_await net::ReadFull(c, std::as_writable_bytes(std::span(text))); !ok) co_return Fail(ok.error());
  co_return text;
}

// Reads the padding in full rather than leaving it, or its bytes would be taken for the start of
// the proxied data.
Task<Result<void>> SkipPadding(net::Conn& c) {
  auto n = co_await ReadVarint(c);
  if (!n) co_return Fail(n.error());
  if (*n > kMaxPaddingLength) co_return Fail(ErrPaddingTooLong);
  std::vector<std::byte> pad(*n);
  co_return co_await net::ReadFull(c, pad);
}

}  // namespace

// The top two bits of the first byte give the length as 1, 2, 4 or 8 bytes, the rest is the value
// in big-endian order. 300 takes two bytes: 0x012c with prefix 1 at bit 14 is 0x412c, sent as 41
// 2c. Values must stay below 2^62 to leave the prefix bits free.
void PutVarint(Bytes& out, std::uint64_t v) {
  int len = v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1u << 30) ? 4 : 8;
  const std::uint64_t prefix = len == 1 ? 0 : len == 2 ? 1 : len == 4 ? 2 : 3;
  v |= prefix << (8 * len - 2);
  for (int i = len - 1; i >= 0; --i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}

std::optional<std::pair<std::uint64_t, std::size_t>> ParseVarint(std::span<const std::byte> b) {
  if (b.empty()) return std::nullopt;
  // The first byte alone gives the length: 0x41 >> 6 is 1, so two bytes. Masking with 0x3f leaves
  // 1, and adding 0x2c gives 300 again.
  const std::size_t len = std::size_t{1} << (static_cast<unsigned>(b[0]) >> 6);
  if (b.size() < len) return std::nullopt;
  std::uint64_t v = static_cast<unsigned>(b[0]) & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = v << 8 | static_cast<unsigned>(b[i]);
  return std::pair{v, len};
}

// Reads one byte, then exactly as many as it announces, so nothing beyond the varint is taken from
// the stream.
Task<Result<std::uint64_t>> ReadVarint(net::Conn& c) {
  std::byte b[8];
  if (auto ok = co_await net::ReadFull(c, std::span(b, 1)); !ok) co_return Fail(ok.error());
  const std::size_t len = std::size_t{1} << (static_cast<unsigned>(b[0]) >> 6);
  if (len > 1) {
    if (auto ok = co_await net::ReadFull(c, std::span(b + 1, len - 1)); !ok) co_return Fail(ok.error());
  }
  // The optional always holds a value here, because exactly the announced number of bytes was
  // read.
  co_return ParseVarint(std::span(b, len))->first;
}

Bytes TCPRequest(std::string_view address, std::size_t padding) {
  Bytes out;
  PutVarint(out, kFrameTypeTCPRequest);
  PutText(out, address);
  PutPadding(out, padding);
  return out;
}

// Expects the frame type to be consumed already, for a caller that had to read it to tell what the
// stream is; ReadTCPRequest does both steps.
Task<Result<std::string>> ReadTCPRequestBody(net::Conn& c) {
  auto addr = co_await ReadBoundedText(c, kMaxAddressLength, ErrAddressTooLong);
  if (!addr) co_return Fail(addr.error());
  if (auto pad = co_await SkipPadding(c); !pad) co_return Fail(pad.error());
  co_return std::move(*addr);
}

Task<Result<std::string>> ReadTCPRequest(net::Conn& c) {
  auto type = co_await ReadVarint(c);
  if (!type) co_return Fail(type.error());
  if (*type != kFrameTypeTCPRequest) co_return Fail(ErrNotTCPRequest);
  co_return co_await ReadTCPRequestBody(c);
}

Bytes TCPResponse(bool ok, std::string_view message, std::size_t padding) {
  Bytes out;
  // A status byte of 0 means accepted; the reader takes any other value as a refusal.
  out.push_back(std::byte{ok ? std::uint8_t{0} : std::uint8_t{1}});
  PutText(out, message);
  PutPadding(out, padding);
  return out;
}

Task<Result<TCPResult>> ReadTCPResponse(net::Conn& c) {
  std::byte status[1];
  if (auto ok = co_await net::ReadFull(c, status); !ok) co_return Fail(ok.error());
  auto message = co_await ReadBoundedText(c, kMaxMessageLength, ErrMessageTooLong);
  if (!message) co_return Fail(message.error());
  if (auto pad = co_await SkipPadding(c); !pad) co_return Fail(pad.error());
  co_return TCPResult{status[0] == std::byte{0}, std::move(*message)};
}

std::size_t StreamPaddingLength() { return RandomBetween(64, 512); }

std::string AuthPadding() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(RandomBetween(256, 2048), 'a');
  // The array's size includes the closing NUL and the upper bound is inclusive, so 63 - 2 = 61 is
  // the index of the last of the 62 characters.
  for (char& ch : out) ch = kLetters[RandomBetween(0, sizeof kLetters - 2)];
  return out;
}

// ---- UDP

std::size_t UDPMessage::HeaderSize() const {
  Bytes len;
  PutVarint(len, Addr.size());
  // Session id, packet id, fragment id and fragment count, then the address with its varint
  // length. Must match what Serialize writes, as fragment sizes are computed from it.
  return 4 + 2 + 1 + 1 + len.size() + Addr.size();
}

Bytes UDPMessage::Serialize() const {
  Bytes out;
  out.reserve(HeaderSize() + Data.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>(SessionID >> shift));
  out.push_back(static_cast<std::byte>(PacketID >> 8));
  out.push_back(static_cast<std::byte>(PacketID));
  out.push_back(static_cast<std::byte>(FragID));
  out.push_back(static_cast<std::byte>(FragCount));
  PutText(out, Addr);
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

Result<UDPMessage> ParseUDPMessage(std::span<const std::byte> d) {
  if (d.size() < 8) return Fail(ErrInvalidUDPMessage);
  auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(d[i]); };
  UDPMessage m;
  m.SessionID = u8(0) << 24 | u8(1) << 16 | u8(2) << 8 | u8(3);
  m.PacketID = static_cast<std::uint16_t>(u8(4) << 8 | u8(5));
  m.FragID = static_cast<std::uint8_t>(u8(6));
  m.FragCount = static_cast<std::uint8_t>(u8(7));
  // Guarantees that the fragment id is a valid index below the count for whoever gets the message.
  if (m.FragCount == 0 || m.FragID >= m.FragCount) return Fail(ErrInvalidUDPMessage);
  auto len = ParseVarint(d.subspan(8));
  if (!len) return Fail(ErrInvalidUDPMessage);
  // The subtraction cannot wrap, since ParseVarint has just found its bytes within the datagram.
  // Whatever follows the address is payload, possibly none.
  if (len->first > kMaxAddressLength || len->first > d.size() - 8 - len->second) return Fail(ErrInvalidUDPMessage);
  const auto addr = d.subspan(8 + len->second, len->first);
  m.Addr.assign(reinterpret_cast<const char*>(addr.data()), addr.size());
  const auto data = d.subspan(8 + len->second + len->first);
  m.Data.assign(data.begin(), data.end());
  return m;
}

// Each fragment repeats the full header. With a limit of 1197 and a 14-character address the
// header is 23 bytes, leaving 1174: 3000 bytes become 1174, 1174 and 652. An empty result means
// the message cannot be sent.
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, std::size_t max_size) {
  const std::size_t header = m.HeaderSize();
  if (header + m.Data.size() <= max_size) return {m};
  if (max_size <= header) return {};
  const std::size_t room = max_size - header;
  const std::size_t count = (m.Data.size() + room - 1) / room;
  // The fragment count travels in a single byte.
  if (count > 255) return {};
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    UDPMessage part;
    part.SessionID = m.SessionID;
    part.PacketID = m.PacketID;
    part.FragID = static_cast<std::uint8_t>(i);
    part.FragCount = static_cast<std::uint8_t>(count);
    part.Addr = m.Addr;
    const std::size_t at = i * room;
    const std::size_t n = std::min(room, m.Data.size() - at);
    part.Data.assign(m.Data.begin() + static_cast<std::ptrdiff_t>(at),
                     m.Data.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(part));
  }
  return out;
}

// Gathers one packet at a time and returns it when its last missing fragment arrives, in whatever
// order they came: 2, 0, 1 is joined as 0, 1, 2. Unfragmented messages pass straight through and
// leave a packet in progress untouched.
std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  // A different count under the same id also starts anew, which keeps the fragment id within
  // `parts_`.
  if (m.PacketID != packet_id_ || m.FragCount != parts_.size()) {
    // A new packet: whatever was gathered of the last one is lost.
    packet_id_ = m.PacketID;
    parts_.assign(m.FragCount, std::nullopt);
    have_ = 0;
    size_ = 0;
  }
  auto& slot = parts_[m.FragID];
  if (slot) return std::nullopt;  // a duplicate
  // Must be added before the move below empties the message.
  size_ += m.Data.size();
  slot = std::move(m);
  if (++have_ < parts_.size()) return std::nullopt;
  UDPMessage whole = std::move(*parts_[0]);
  whole.Data.reserve(size_);
  for (std::size_t i = 1; i < parts_.size(); ++i) {
    whole.Data.insert(whole.Data.end(), parts_[i]->Data.begin(), parts_[i]->Data.end());
  }
  whole.FragID = 0;
  whole.FragCount = 1;
  // Leaves no slots, so the next fragment starts a new packet even if it carries the same id.
  parts_.clear();
  have_ = 0;
  size_ = 0;
  return whole;
}

}  // namespace zentra::transport::hysteria2
