/*
 * Checks the sniffer on sealed datagrams passed straight to ReadQuicData, then its waiting
 * behaviour through DoSniff with a fake inner sender. The published packet comes first and also
 * verifies the test sealer, on which the later cases rely. Those cover reassembly across packets,
 * each kind of rejected input and the packets that are ignored without an error. The last test
 * runs a coroutine against the real clock and takes about three seconds.
 */
#include "component/sniffer/quic.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "common/net/socket/loopback.h"
#include "component/sniffer/quic_packets_test.h"

namespace zentra::component::sniffer {
namespace {

using namespace hello;

// Null arguments work because the tests using this call neither Send, DoSniff nor Close, which
// reach the inner sender. The object holds a mutex and cannot be moved, so it must be returned
// directly as a temporary.
QuicPacketSender NewSender() { return QuicPacketSender(nullptr, nullptr); }

TEST(QuicSniffer, Rfc9001ClientInitialGivesItsServerName) {
  const Bytes packet = Hex(kRfc9001ClientInitial);
  ASSERT_EQ(packet.size(), 1200u);
  auto s = NewSender();
  ASSERT_TRUE(s.ReadQuicData(packet));
  EXPECT_EQ(s.Host(), "example.com");
  EXPECT_TRUE(s.Closed());
}

TEST(QuicSniffer, TheTestSealerMatchesTheRfcPacket) {
  // The CRYPTO frame of RFC 9001 A.2, padded as the RFC pads it.
  const Bytes frame = Hex(
      "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000c000"
      "000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e00050005010000"
      "0000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b0003020304000d00"
      "10000e0403050306030203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07048000ff"
      "ff0801100104800075300901100f088394c8f03e51570806048000ffff");
  // Sealing is deterministic for a given key and packet number, so the whole packet can be
  // compared byte for byte.
  EXPECT_EQ(SealInitial(frame, 2), Hex(kRfc9001ClientInitial));
}

TEST(QuicSniffer, OutOfOrderInitialsAreReassembled) {
  const Bytes hello = ClientHello(ServerNameExtension("split.example.net"), 32, 1500);
  // The message is 1611 bytes long, so the pieces are [0,700) and [700,1611), and each fits one
  // padded packet.
  const std::size_t cut = 700;
  const Bytes first = SealInitial(Crypto(0, std::span(hello).first(cut)), 0);
  const Bytes second = SealInitial(Crypto(cut, std::span(hello).subspan(cut)), 1);
  auto s = NewSender();
  // The tail arrives first. It leaves one range that does not start at 0, so the sniffer keeps
  // waiting without an error.
  ASSERT_TRUE(s.ReadQuicData(second));
  EXPECT_FALSE(s.Host());
  EXPECT_FALSE(s.Closed());
  ASSERT_TRUE(s.ReadQuicData(first));
  EXPECT_EQ(s.Host(), "split.example.net");
  EXPECT_TRUE(s.Closed());
}

TEST(QuicSniffer, AGapOfOneByteKeepsWaiting) {
  // A 4-byte header announcing 296 bytes makes exactly 300, so the length check alone would accept
  // this stream.
  Bytes hello(300, std::byte{0});
  hello[0] = std::byte{1};
  hello[2] = std::byte{296 >> 8};
  hello[3] = std::byte{296 & 0xff};
  auto s = NewSender();
  ASSERT_TRUE(s.ReadQuicData(SealInitial(Crypto(0, std::span(hello).first(100)), 0)));
  // Byte 100 is never sent. The highest end is still 300, and only the two separate ranges show
  // the hole.
  ASSERT_TRUE(s.ReadQuicData(SealInitial(Crypto(101, std::span(hello).subspan(101)), 1)));
  EXPECT_FALSE(s.Closed());
  EXPECT_FALSE(s.Host());
}

TEST(QuicSniffer, PacketsThatEndSniffing) {
  struct Case {
    std::string name;
    Bytes packet;
    std::string error;
  };
  Bytes beyond;
  {
    const Bytes data(10, std::byte{1});
    // Ends at 16390, past the limit of 16384, although its start lies below it.
    beyond = SealInitial(Crypto(16380, data), 0);
  }
  Bytes no_fixed_bit = SealInitial(Crypto(0, Bytes(10, std::byte{1})), 0);
  // Clears bit 0x40. Header protection leaves the top bits alone, so the packet needs no new seal,
  // and the check fails before any decryption.
  no_fixed_bit[0] &= std::byte{0xbf};
  Bytes tampered = SealInitial(Crypto(0, Bytes(10, std::byte{1})), 0);
  // Offset 600 lies inside the ciphertext, which runs from 22 to 1183, so the header still parses
  // and only the tag check fails.
  tampered[600] ^= std::byte{1};
  Bytes truncated_frame;
  Put8(truncated_frame, 0x06);
  Put8(truncated_frame, 0);
  // The padded payload is 1162 bytes, so a frame claiming 2000 runs past its end.
  Put16(truncated_frame, 0x4000 | 2000);  // longer than the packet
  Bytes unknown_frame;
  Put8(unknown_frame, 0x08);
  Bytes short_len = SealInitial(Crypto(0, Bytes(10, std::byte{1})), 0);
  // Bytes 16 and 17 are the Length field. The value 5 fits the datagram but is below the 4 + 16
  // bytes needed for packet number and tag.
  short_len[16] = std::byte{0x40};  // Length 5: less than packet number and tag
  short_len[17] = std::byte{0x05};
  Bytes cut_header = SealInitial({}, 0);
  // Ten bytes end after four of the eight connection ID bytes.
  cut_header.resize(10);
  const std::vector<Case> cases = {
      {"empty", {}, "not QUIC"},
      {"short header", Bytes{std::byte{0x40}, std::byte{1}}, "not QUIC initial packet"},
      {"no fixed bit", no_fixed_bit, "not QUIC initial packet"},
      {"version 2", SealInitial(Crypto(0, Bytes(10, std::byte{1})), 0, 0x6b3343cf), "not QUIC"},
      {"cut in the header", cut_header, "not QUIC"},
      {"crypto beyond the limit", beyond, "short buffer"},
      {"crypto longer than the payload", SealInitial(truncated_frame, 0), "unexpected EOF"},
      {"unknown frame", SealInitial(unknown_frame, 0), "not QUIC initial packet"},
      {"tampered", tampered, "cipher: message authentication failed"},
      {"length field", short_len, "not QUIC"},
  };
  for (const auto& c : cases) {
    // A new sender per case keeps one case's ranges from reaching the next. Only the returned
    // error is checked, because ReadQuicData reports it and leaves closing to Send.
    auto s = NewSender();
    auto r = s.ReadQuicData(c.packet);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST(QuicSniffer, OtherLongHeaderPacketsAreIgnored) {
  Bytes handshake = SealInitial(Crypto(0, Bytes(10, std::byte{1})), 0);
  // Replaces the two type bits with those of a Handshake packet. The reader returns before
  // decrypting, so the now mismatched header does no harm.
  handshake[0] = (handshake[0] & std::byte{0xcf}) | std::byte{0x20};
  auto s = NewSender();
  EXPECT_TRUE(s.ReadQuicData(handshake));
  EXPECT_FALSE(s.Closed());
}

TEST(QuicSniffer, DraftVersionUsesItsOwnSalt) {
  // Sealed with the version 1 keys, a draft-29 packet does not open.
  auto s = NewSender();
  // The sealer writes the draft version but keeps the version 1 keys. The reader derives different
  // ones from the draft salt, so a failure here shows that the salts are not mixed up.
  auto r = s.ReadQuicData(SealInitial(Crypto(0, Bytes(10, std::byte{1})), 0, 0xff00001d));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cipher: message authentication failed");
}

// A session whose client sends no further Initial waits 3 s, then goes on
// unsniffed; a sender closed by its result wakes the wait at once.
class FakeSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { closed = true; }
  Task<Result<void>> DoSniff(constant::MetadataPtr) override {
    // Counts calls, so the test can tell that the wrapper goes on to the inner sender after its
    // own wait.
    ++sniffs;
    co_return Result<void>{};
  }
  Task<void> Process(std::shared_ptr<constant::PacketConn>, constant::WriteBackProxyPtr) override { co_return; }
  constant::net_addr RestoreReadFrom(const constant::net_addr& from) const override { return from; }
  Task<void> Send(constant::PacketAdapterPtr) override { co_return; }
  bool closed = false;
  int sniffs = 0;
};

TEST(QuicSniffer, DoSniffWaitsAtMostThreeSeconds) {
  common::net::socket::RunTask([](auto) -> Task<void> {
    auto inner = std::make_shared<FakeSender>();
    std::string replaced;
    QuicPacketSender s(inner, [&](constant::Metadata&, std::string_view host) { replaced = host; });
    const Bytes hello = ClientHello(ServerNameExtension("late.test"), 32, 1500);
    // Only 500 of 1603 bytes are sent, so sniffing stays open and DoSniff has to wait for its
    // timer.
    EXPECT_TRUE(s.ReadQuicData(SealInitial(Crypto(0, std::span(hello).first(500)), 0)));
    auto m = std::make_shared<constant::Metadata>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await s.DoSniff(m));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound sits slightly under three seconds to allow for timer tolerance, and the
    // upper one leaves room for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_TRUE(s.Closed());
    EXPECT_TRUE(replaced.empty());
    // A timeout is not an error: the inner DoSniff still runs, without a replaced host.
    EXPECT_EQ(inner->sniffs, 1);
    // Later packets only pass through.
    EXPECT_TRUE(s.ReadQuicData(SealInitial(Crypto(500, std::span(hello).subspan(500)), 1)));
    // The second half would have completed the message, but sniffing is closed, so its frames are
    // dropped and no host appears.
    EXPECT_FALSE(s.Host());

    QuicPacketSender done(inner, [&](constant::Metadata&, std::string_view host) { replaced = host; });
    // The whole 1603-byte message goes into one packet larger than 1200 bytes, so the result
    // exists before DoSniff is called.
    EXPECT_TRUE(done.ReadQuicData(SealInitial(Crypto(0, hello), 0)));
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await done.DoSniff(m));
    // Already closed on entry, DoSniff starts no wait and applies the stored host at once.
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
    EXPECT_EQ(replaced, "late.test");
    // Sniffing has already ended here, yet Close must still reach the inner sender.
    done.Close();
    EXPECT_TRUE(inner->closed);
  });
}

}  // namespace
}  // namespace zentra::component::sniffer
