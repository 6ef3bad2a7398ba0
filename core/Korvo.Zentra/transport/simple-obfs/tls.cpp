/*
 * Wraps a stream in TLS-shaped records without encrypting it. The first chunk written travels as
 * the session ticket of a ClientHello, and later chunks become application-data records. On the
 * way back the first read skips a fixed run of handshake bytes, then each record's header is
 * removed and its payload handed out. `remain_` carries the unread part of a record from one Read
 * to the next, so reads must follow one another in order.
 */
#include "transport/simple-obfs/tls.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/utils/crypto_rand.h"
#include "ntp/ntp.h"

namespace zentra::transport::simple_obfs {

namespace net = common::net;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The ServerHello record (5 + 91), the ChangeCipherSpec record (6) and the
// type and version of the first application-data record.
constexpr std::size_t kFirstSkip = 105;
// Type and version only; the two length bytes after them are read separately.
constexpr std::size_t kLaterSkip = 3;

const Error ErrHostTooLong{"obfs: server name too long for the hello"};

void Put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void Append(Bytes& b, std::initializer_list<std::uint8_t> bytes) { b.insert(b.end(), bytes); }

}  // namespace

// All lengths are worked out in advance from the ticket size d and the name size s, so a change to
// any fixed extension must also change 79, 208, 212 and 217. With d = 100 and s = 11 the record
// length is 323 and the whole hello 328 bytes.
Result<Bytes> TLSObfs::ClientHello(std::span<const std::uint8_t> ticket, const std::string& server,
                                   std::uint32_t unix_time) {
  const std::size_t d = ticket.size(), s = server.size();
  // The record length has 16 bits and is the largest length written, so this one test covers the
  // smaller ones too.
  if (212 + d + s > 0xFFFF) return Fail(ErrHostTooLong);
  Bytes b;
  b.reserve(217 + d + s);
  Append(b, {22, 3, 1});
  Put16(b, 212 + d + s);
  // Handshake type 1, then the high byte of a three-byte length; the zero holds because the length
  // is under 65536.
  Append(b, {1, 0});
  Put16(b, 208 + d + s);
  Append(b, {3, 3});
  Append(b, {static_cast<std::uint8_t>(unix_time >> 24), static_cast<std::uint8_t>(unix_time >> 16),
             static_cast<std::uint8_t>(unix_time >> 8), static_cast<std::uint8_t>(unix_time)});
  // 28 random bytes, the session id length 32 and a random session id.
  const std::size_t random_at = b.size();
  // The resize zeroes all 61 bytes; the length byte sits between the two random runs, which is why
  // they are filled separately.
  b.resize(b.size() + 28 + 1 + 32);
  b[random_at + 28] = 32;
  if (auto r = common::utils::CryptoRandom(std::span(b).subspan(random_at, 28)); !r) return Fail(r.error());
  if (auto r = common::utils::CryptoRandom(std::span(b).subspan(random_at + 29, 32)); !r) return Fail(r.error());
  Append(b, {0x00, 0x38, 0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b,
             0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67,
             0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00, 0x9c,
             0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff});
  Append(b, {1, 0});
  // The fixed 79 bytes are 4 for the ticket header, 9 for the server name's headers, and 8, 14,
  // 36, 4 and 4 for the extensions after it.
  Put16(b, 79 + d + s);
  // Session ticket carrying the payload.
  Append(b, {0x00, 0x23});
  Put16(b, d);
  b.insert(b.end(), ticket.begin(), ticket.end());
  // Server name.
  Append(b, {0x00, 0x00});
  // The nested lengths each leave out their own field: s + 5 covers the list length, s + 3 the
  // entry with its type byte and name length, and s the name alone.
  Put16(b, s + 5);
  Put16(b, s + 3);
  b.push_back(0);
  Put16(b, s);
  b.insert(b.end(), server.begin(), server.end());
  Append(b, {0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  Append(b, {0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  Append(b, {0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05,
             0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02,
             0x02, 0x03});
  Append(b, {0x00, 0x16, 0x00, 0x00});
  Append(b, {0x00, 0x17, 0x00, 0x00});
  return b;
}

Task<Result<std::size_t>> TLSObfs::Write(std::span<const std::byte> from) {
  // An empty write sends nothing and leaves the hello for the first write that has data.
  if (from.empty()) co_return 0;
  std::size_t at = 0;
  if (first_request_) {
    const std::size_t n = std::min(from.size(), kTLSChunkSize);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
    auto hello = ClientHello(std::span(reinterpret_cast<const std::uint8_t*>(from.data()), n), server_,
                             static_cast<std::uint32_t>(secs));
    if (!hello) co_return Fail(hello.error());
    // Cleared once the hello is built but before it is sent, so a failed build can be tried again
    // while a failed send does not produce a second hello.
    first_request_ = false;
    auto w = co_await inner().Write(std::as_bytes(std::span(*hello)));
    if (!w) co_return Fail(w.error());
    at = n;
  }
  // Each later chunk is one record in one write.
  std::vector<std::byte> out;
  while (at < from.size()) {
    const std::size_t n = std::min(from.size() - at, kTLSChunkSize);
    out.resize(5 + n);
    out[0] = std::byte{23};
    out[1] = std::byte{3};
    out[2] = std::byte{3};
    out[3] = static_cast<std::byte>(n >> 8);
    out[4] = static_cast<std::byte>(n & 0xff);
    std::memcpy(out.data() + 5, from.data() + at, n);
    auto w = co_await inner().Write(out);
    if (!w) co_return Fail(w.error());
    at += n;
  }
  co_return from.size();
}

Task<Result<void>> TLSObfs::ReadFull(std::span<std::byte> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = co_await inner().Read(into.subspan(got));
    if (!n) {
      // An end of stream after some bytes means a cut-off piece and becomes ErrUnexpectedEOF; with
      // none read it stays ErrEof, so a close between records reads as a normal end.
      if (n.error().Is(net::ErrEof) && got > 0) co_return Fail(net::ErrUnexpectedEOF);
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<std::size_t>> TLSObfs::Read(std::span<std::byte> into) {
  // The rest of an earlier record comes first, without a header. `remain_` drops only after a full
  // read, and the next header is looked for once it reaches zero.
  if (remain_ > 0) {
    const std::size_t n = std::min(remain_, into.size());
    if (auto r = co_await ReadFull(into.first(n)); !r) co_return Fail(r.error());
    remain_ -= n;
    co_return n;
  }
  // Records of no length carry nothing: go on to the next one.
  for (;;) {
    std::byte skip[kFirstSkip];
    const std::size_t skipping = first_response_ ? kFirstSkip : kLaterSkip;
    if (auto r = co_await ReadFull(std::span(skip, skipping)); !r) co_return Fail(r.error());
    first_response_ = false;
    std::byte len_bytes[2];
    if (auto r = co_await ReadFull(len_bytes); !r) co_return Fail(r.error());
    const std::size_t len = (static_cast<std::size_t>(len_bytes[0]) << 8) | static_cast<std::size_t>(len_bytes[1]);
    if (len == 0) continue;
    // A record larger than `into` is handed out in parts: with 1000 bytes of payload, room for 400
    // and 300 delivered, `remain_` becomes 700 and the next calls continue from there.
    if (len > into.size()) {
      auto n = co_await inner().Read(into);
      if (!n) co_return Fail(n.error());
      remain_ = len - *n;
      co_return *n;
    }
    if (auto r = co_await ReadFull(into.first(len)); !r) co_return Fail(r.error());
    co_return len;
  }
}

}  // namespace zentra::transport::simple_obfs
