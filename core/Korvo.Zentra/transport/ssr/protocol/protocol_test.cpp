// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/net/socket/loopback.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/tools/tools.h"
#include "ntp/ntp.h"

namespace zentra::transport::ssr::protocol {
namespace {

#include "transport/ssr/protocol/testdata/vectors.inc"

namespace net = common::net;
using common::net::socket::RunTask;

// The sources make_vectors.py assumes.
class FixedSource final : public tools::Source {
 public:
  // The counter j_ runs on across calls, so the bytes depend on how many were drawn before: the
  // first three are 3, 10 and 17. An extra or reordered draw in the code under test changes the
  // bytes that follow.
  void Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>((j_++ * 7 + 3) & 0xFF);
  }
  // The counter rises before the product, so the first number is the constant itself; products
  // wrap modulo 2^64.
  std::uint64_t Next() override { return ++k_ * 0x9E3779B97F4A7C15ULL; }
  std::int64_t Now() override { return 1700000000; }

 private:
  std::uint64_t j_ = 0, k_ = 0;
};

// Installs the fixed source for the length of a scope. The destructor body runs before src is
// destroyed, so the global pointer never outlives its object. Scopes must not nest, because the
// end of the inner one puts the system source back for the outer one too.
struct FixedScope {
  FixedSource src;
  FixedScope() { tools::SetSourceForTest(&src); }
  ~FixedScope() { tools::SetSourceForTest(nullptr); }
};

std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

// Takes two hex digits a step, so "0a1b" gives 0x0a, 0x1b. Testing i + 1 < size keeps an empty
// string from underflowing and drops an odd last digit.
Bytes FromHex(const std::string& h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Records every write; reads hand out scripted chunks, then end of stream.
class RecordingConn final : public net::Conn {
 public:
  // Not owned: the vector belongs to the test, which reads it after the connection has been moved
  // into a wrapper.
  std::vector<Bytes>* writes;
  std::deque<Bytes> reads;
  explicit RecordingConn(std::vector<Bytes>* w) : writes(w) {}
  // One call hands out one whole chunk, so a test decides by its chunks where the wrapper sees the
  // stream split.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (reads.empty()) co_return Fail(net::ErrEof);
    auto b = std::move(reads.front());
    reads.pop_front();
    std::memcpy(into.data(), b.data(), b.size());
    co_return b.size();
  }
  // Every call becomes its own entry, so tests check how output is divided into writes as well as
  // its bytes.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    const auto* p = reinterpret_cast<const std::uint8_t*>(from.data());
    writes->emplace_back(p, p + from.size());
    co_return from.size();
  }
  Result<void> Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
};

// The datagram counterpart: one scripted chunk per ReadFrom with a constant sender, and one entry
// per WriteTo whose destination is ignored.
class RecordingPacketConn final : public net::packet::EnhancePacketConn {
 public:
  std::vector<Bytes>* writes;
  std::deque<Bytes> reads;
  explicit RecordingPacketConn(std::vector<Bytes>* w) : writes(w) {}
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    if (reads.empty()) co_return Fail(net::ErrEof);
    auto b = std::move(reads.front());
    reads.pop_front();
    std::memcpy(into.data(), b.data(), b.size());
    co_return net::Received{b.size(), net::Addr{"udp", "127.0.0.1", 1}};
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr&) override {
    const auto* p = reinterpret_cast<const std::uint8_t*>(from.data());
    writes->emplace_back(p, p + from.size());
    co_return from.size();
  }
  Task<net::packet::WaitRead> WaitReadFrom() override { return net::packet::WaitReadWithReadFrom(*this); }
  Result<void> Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
};

const Bytes kKey = [] {
  Bytes k;
  for (int i = 0; i < 16; ++i) k.push_back(static_cast<std::uint8_t>(i));
  return k;
}();
const Bytes kIV = [] {
  Bytes k;
  for (int i = 0xA0; i < 0xB0; ++i) k.push_back(static_cast<std::uint8_t>(i));
  return k;
}();
const std::vector<Bytes> kWrites = [] {
  std::vector<Bytes> w{Bytes{1, 127, 0, 0, 1, 0, 80}};
  const std::string hello = "hello, world";
  w.emplace_back(hello.begin(), hello.end());
  Bytes big;
  for (int i = 0; i < 600; ++i) big.push_back(static_cast<std::uint8_t>((i * 13) & 0xFF));
  w.push_back(big);
  return w;
}();
// The same address form with port 53, followed by the payload "ping".
const Bytes kDatagram = [] {
  Bytes d{1, 127, 0, 0, 1, 0, 53, 'p', 'i', 'n', 'g'};
  return d;
}();

// What the protocol writes for the three writes and the datagram.
std::vector<std::string> Produce(const std::string& name, const std::string& param, bool datagram) {
  // Must come before PickProtocol, because creating a protocol can already draw random bytes, such
  // as the fallback user id.
  FixedScope fixed;
  Base base{kKey, 0, param};
  auto p = PickProtocol(name, base);
  EXPECT_TRUE(p) << p.error().Text();
  std::vector<Bytes> writes;
  RunTask([&](auto) -> Task<void> {
    // All three writes go through one connection, so state carried from frame to frame is covered
    // as well as the first frame.
    auto c = (*p)->StreamConn(std::make_unique<RecordingConn>(&writes), kIV);
    for (const auto& w : kWrites) EXPECT_TRUE(co_await c->Write(std::as_bytes(std::span(w))));
    if (datagram) {
      // Made from the same protocol object and recorded in the same vector, so the datagram is the
      // last entry, after everything the stream wrote.
      auto pc = (*p)->PacketConn(std::make_unique<RecordingPacketConn>(&writes));
      const net::Addr to{"udp", "127.0.0.1", 9};
      EXPECT_TRUE(co_await pc->WriteTo(std::as_bytes(std::span(kDatagram)), to));
    }
  });
  std::vector<std::string> out;
  for (const auto& w : writes) out.push_back(Hex(w));
  return out;
}

TEST(SsrVectors, ProtocolsMatchTheIndependentEncoder) {
  struct Case {
    std::string name, param;
    const std::vector<std::string>* want;
    bool datagram;
  };
  const Case cases[] = {
      {"auth_sha1_v4", "", &kAuthSHA1V4, false},
      {"auth_aes128_md5", "1234:user-key", &kAuthAES128MD5, true},
      {"auth_aes128_sha1", "1234:user-key", &kAuthAES128SHA1, true},
      {"auth_chain_a", "1234:user-key", &kAuthChainA, true},
      {"auth_chain_b", "1234:user-key", &kAuthChainB, true},
  };
  for (const auto& c : cases) {
    const auto got = Produce(c.name, c.param, c.datagram);
    // The sizes must agree before the loop, which indexes the expected list by the position of the
    // produced one.
    ASSERT_EQ(got.size(), c.want->size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], (*c.want)[i]) << c.name << " write " << i;
  }
}

TEST(SsrVectors, ToolsAndSizeLists) {
  tools::XorShift128Plus g;
  // Read as little-endian words, this seed gives the state {1, 2}.
  const Bytes seed{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  g.InitFromBin(seed);
  EXPECT_EQ(g.Next(), kXorShiftFirst);
  // Bytes 0 and 1 become 0x23 and 0x01, so the state starts as {0x0123, 0}. Without the length an
  // all-zero seed would yield nothing but zeros.
  g.InitFromBinAndLength(Bytes(16, 0), 0x0123);
  EXPECT_EQ(g.Next(), kXorShiftAfterLength);
  // Shorter seeds are zero-padded; longer ones are cut at 16 bytes.
  g.InitFromBin(Bytes{1, 2, 3, 4});
  EXPECT_EQ(g.s[0], 0x04030201u);
  EXPECT_EQ(g.s[1], 0u);
  const auto [l1, l2] = AuthChainBSizeLists(kKey);
  EXPECT_EQ(l1, kChainBList1);
  EXPECT_EQ(l2, kChainBList2);
}

// The vector holds the conversation in order: entry 0 is the client's hello, entry 1 the server's
// flight fed to the read, and entry 2 the client's answer.
TEST(SsrVectors, TicketHelloAndFinishingFlight) {
  FixedScope fixed;
  obfs::Base base{"127.0.0.1", 443, kKey, 16, "cdn.example.com,img.example.com"};
  auto o = obfs::PickObfs("tls1.2_ticket_auth", base);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->second, 5);
  std::vector<Bytes> writes;
  RunTask([&](auto) -> Task<void> {
    auto rec = std::make_unique<RecordingConn>(&writes);
    rec->reads.push_back(FromHex(kTLS12Ticket[1]));
    auto c = o->first->StreamConn(std::move(rec));
    EXPECT_TRUE(co_await c->Write(std::as_bytes(std::span(kWrites[0]))));
    std::vector<std::byte> buf(100);
    auto r = co_await c->Read(buf);
    EXPECT_FALSE(r);  // the flight is checked and answered; then the stream ends
  });
  // One entry comes from Write and the other from inside Read, which answers the server's flight.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(Hex(writes[0]), kTLS12Ticket[0]);
  EXPECT_EQ(Hex(writes[1]), kTLS12Ticket[2]);
}

// The hello time of the ticket obfuscation and the time in the auth data
// come from the engine clock: with a time service an hour ahead, so are they.
TEST(SsrClock, HelloAndAuthTimesFollowTheEngineClock) {
  // No FixedScope here: a fixed source would return its constant time and the published offset
  // would have no effect.
  const auto service = ntp::BeginService();
  ntp::PublishOffset(service, std::chrono::hours(1));
  const auto ahead =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  // Allows five seconds either way for the time that passes between taking `ahead` and building
  // the messages.
  auto near = [ahead](std::uint32_t t) { return t + 5 >= ahead && t <= ahead + 5; };
  AuthSnapshot snap;
  Bytes auth;
  snap.PutAuthData(auth);
  ASSERT_EQ(auth.size(), 12u);
  // The auth data holds its time little-endian. The top byte is widened to unsigned before the
  // shift, since a shift by 24 could reach the sign bit of an int.
  EXPECT_TRUE(near(auth[0] | auth[1] << 8 | auth[2] << 16 | static_cast<std::uint32_t>(auth[3]) << 24));
  obfs::Base base{"127.0.0.1", 443, kKey, 16, "cdn.example.com"};
  auto o = obfs::PickObfs("tls1.2_ticket_auth", base);
  ASSERT_TRUE(o);
  std::vector<Bytes> writes;
  RunTask([&](auto) -> Task<void> {
    auto c = o->first->StreamConn(std::make_unique<RecordingConn>(&writes));
    EXPECT_TRUE(co_await c->Write(std::as_bytes(std::span(kWrites[0]))));
  });
  // Ended only after the hello is written, because the write is what reads the clock.
  ntp::EndService(service);
  ASSERT_EQ(writes.size(), 1u);
  // Record header 5, handshake header 4, version 2, then the time.
  const auto& h = writes[0];
  ASSERT_GT(h.size(), 15u);
  // The time starts at 5 + 4 + 2 = 11 and is big-endian here, unlike in the auth data.
  EXPECT_TRUE(near(static_cast<std::uint32_t>(h[11]) << 24 | h[12] << 16 | h[13] << 8 | h[14]));
}

}  // namespace
}  // namespace zentra::transport::ssr::protocol

namespace zentra::transport::ssr::protocol {
namespace {

// Frames from a peer that point outside themselves are refused.
TEST(SsrDecode, RefusesFramesThatPointOutside) {
  // auth_sha1_v4: a chunk whose padding field runs past its checksum.
  {
    // The length 0x000b counts the whole frame: 2 bytes of length, 2 of CRC, 3 of padding field
    // and 4 of Adler-32 make 11. Both checksums are correct, so the refusal has to come from the
    // padding field, whose last two bytes are 0x00C8, or 200, far more than the frame holds.
    Bytes f{0x00, 0x0b};
    tools::PutU16LE(f, static_cast<std::uint16_t>(tools::CRC32(f)));
    f.insert(f.end(), {0xFF, 0x00, 0xC8});
    tools::PutU32LE(f, tools::Adler32(f));
    Base base{kKey, 0, ""};
    auto p = PickProtocol("auth_sha1_v4", base);
    std::vector<Bytes> writes;
    RunTask([&](auto) -> Task<void> {
      auto rec = std::make_unique<RecordingConn>(&writes);
      rec->reads.push_back(f);
      auto c = (*p)->StreamConn(std::move(rec), kIV);
      (void)co_await c->Write(std::as_bytes(std::span(kWrites[0])));
      std::vector<std::byte> buf(64);
      auto r = co_await c->Read(buf);
      // A read that succeeds yields the empty string here, so it fails the comparison too.
      EXPECT_EQ(r ? "" : r.error().Text(), "auth_sha1_v4 decode data wrong length");
    });
  }
  // auth_chain: a datagram with a good check byte but shorter than its padding.
  {
    Base base{kKey, 0, ""};
    auto p = PickProtocol("auth_chain_a", base);
    // One body byte and seven trailer bytes; the check byte appended below makes nine.
    Bytes d{9, 1, 2, 3, 4, 5, 6, 7};
    tools::XorShift128Plus g;
    // With an empty param the user key falls back to the cipher key, so kKey also keys this digest
    // of the seven trailer bytes. It seeds the generator whose first draw, modulo 127, is the
    // padding length.
    g.InitFromBin(tools::HmacMD5(kKey, std::span(d).subspan(1, 7)));
    // Guards the test data itself: the padding must exceed the single body byte, or the datagram
    // would not show the case.
    ASSERT_GT(g.Next() % 127, 1u);
    d.push_back(tools::HmacMD5(kKey, d)[0]);
    std::vector<Bytes> writes;
    RunTask([&](auto) -> Task<void> {
      auto rec = std::make_unique<RecordingPacketConn>(&writes);
      rec->reads.push_back(d);
      auto pc = (*p)->PacketConn(std::move(rec));
      std::vector<std::byte> buf(64);
      auto r = co_await pc->ReadFrom(buf);
      EXPECT_EQ(r ? "" : r.error().Text(), "auth_chain decode data wrong length");
    });
  }
}

// The HTTP disguise gathers a response head that comes in pieces.
TEST(SsrObfs, HttpHeadOverSeveralReads) {
  obfs::Base base{"127.0.0.1", 8080, kKey, 16, ""};
  auto o = obfs::PickObfs("http_simple", base);
  ASSERT_TRUE(o);
  std::vector<Bytes> writes;
  RunTask([&](auto) -> Task<void> {
    auto rec = std::make_unique<RecordingConn>(&writes);
    // The cut falls inside the blank line that ends the head: "\r" closes the first piece and
    // "\n\r\n" opens the second. Neither piece alone contains the full terminator.
    const std::string a = "HTTP/1.1 200 OK\r\nServer: x\r", b = "\n\r\ndata";
    rec->reads.emplace_back(a.begin(), a.end());
    rec->reads.emplace_back(b.begin(), b.end());
    auto c = o->first->StreamConn(std::move(rec));
    (void)co_await c->Write(std::as_bytes(std::span(kWrites[0])));
    std::vector<std::byte> buf(64);
    auto r = co_await c->Read(buf);
    EXPECT_TRUE(r && *r == 4 && std::memcmp(buf.data(), "data", 4) == 0);
  });
  ASSERT_EQ(writes.size(), 1u);
  const std::string req(writes[0].begin(), writes[0].end());
  // The seven bytes of the first write travel percent-encoded in the request path, the port 80
  // showing as %50.
  EXPECT_TRUE(req.starts_with("GET /%01%7f%00%00%01%00%50 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n")) << req;
}

// Before the handshake a write longer than one record's length field is
// held in several records, sent after the server's flight.
TEST(SsrObfs, TicketHoldsLongWritesInSeveralRecords) {
  obfs::Base base{"example.com", 443, kKey, 16, ""};
  auto o = obfs::PickObfs("tls1.2_ticket_fastauth", base);
  ASSERT_TRUE(o);
  // Taken from the same object that will open the connection, since the digests below must be made
  // with its id.
  const auto id = obfs::TLS12TicketClientID(*o->first);
  // Builds the server's flight by hand: 11 bytes, 22 bytes, a digest of those 22, 40 more bytes,
  // and a digest of everything before it. The order matters because the second digest covers the
  // first.
  Bytes flight(11, 0x16);
  for (int i = 0; i < 22; ++i) flight.push_back(static_cast<std::uint8_t>(i));
  auto d1 = obfs::TLS12TicketDigest(kKey, id, std::span(flight).subspan(11, 22));
  flight.insert(flight.end(), d1.begin(), d1.end());
  flight.insert(flight.end(), 40, 0);
  auto d2 = obfs::TLS12TicketDigest(kKey, id, flight);
  flight.insert(flight.end(), d2.begin(), d2.end());
  std::vector<Bytes> writes;
  // 70000 is above 65535, the most a 16-bit record length can hold, so at least two records are
  // needed.
  const Bytes big(70000, 0x42);
  RunTask([&](auto) -> Task<void> {
    auto rec = std::make_unique<RecordingConn>(&writes);
    rec->reads.push_back(flight);
    auto c = o->first->StreamConn(std::move(rec));
    EXPECT_TRUE(co_await c->Write(std::as_bytes(std::span(big))));
    std::vector<std::byte> buf(16);
    (void)co_await c->Read(buf);
  });
  ASSERT_EQ(writes.size(), 2u);
  const std::string hello(writes[0].begin(), writes[0].end());
  EXPECT_NE(hello.find("example.com"), std::string::npos);
  // The held data's records start after the first 43 bytes of the answer to the flight.
  std::size_t at = 43, records = 0, total = 0;
  const auto& fin = writes[1];
  while (at + 5 <= fin.size()) {
    // 0x17 is the TLS record type for application data; the length follows type and version, at
    // offset 3.
    EXPECT_EQ(fin[at], 0x17);
    const std::size_t len = tools::U16BE(fin.data() + at + 3);
    total += len;
    ++records;
    at += 5 + len;
  }
  // Equality proves the last record ends exactly at the end of the write: a scrap would leave `at`
  // short, and an overlong length would carry it past.
  EXPECT_EQ(at, fin.size());
  EXPECT_EQ(total, big.size());
  EXPECT_GE(records, 2u);
}

}  // namespace
}  // namespace zentra::transport::ssr::protocol
