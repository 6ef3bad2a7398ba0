/*
 * Checks how NewPacketAdapter joins a UDP packet to a connection record: the session key, the
 * forwarding of data and replies, the single release, and the case where the packet is already an
 * adapter. The fake packets record what reaches them, so the tests can look behind the adapter.
 * Placement is checked on the bare packet and again through its adapter.
 */
#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "constant/tunnel.h"

namespace zentra::constant {
namespace {

// Counts releases and keeps every reply with its sender, so a test can tell what the adapter
// passed on.
class FakePacket final : public UDPPacket {
 public:
  FakePacket(std::string host, std::uint16_t port) : from_{"udp", std::move(host), port} {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(payload_)); }
  void Drop() override { ++drops; }
  net_addr LocalAddr() const override { return from_; }
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net_addr& from) override {
    // The bytes are copied because the span only borrows the caller's buffer.
    replies.push_back({std::string(reinterpret_cast<const char*>(data.data()), data.size()), from});
    co_return data.size();
  }

  int drops = 0;
  std::vector<std::pair<std::string, net_addr>> replies;

 private:
  net_addr from_;
  const char payload_[4] = {'p', 'i', 'n', 'g'};
};

TEST(PacketAdapter, KeyIsTheClientAddress) {
  auto md = std::make_shared<Metadata>();
  auto a = NewPacketAdapter(std::make_shared<FakePacket>("127.0.0.1", 5353), md);
  // A second packet from the same address and port, with a different record, must still give the
  // same key: the key depends on the client address alone.
  auto b = NewPacketAdapter(std::make_shared<FakePacket>("127.0.0.1", 5353), std::make_shared<Metadata>());
  auto c = NewPacketAdapter(std::make_shared<FakePacket>("127.0.0.1", 5354), md);
  auto v6 = NewPacketAdapter(std::make_shared<FakePacket>("::1", 53), md);
  EXPECT_EQ(a->Key(), "127.0.0.1:5353");
  EXPECT_EQ(a->Key(), b->Key());  // same client socket: same session
  EXPECT_NE(a->Key(), c->Key());
  // IPv6 hosts are bracketed, which keeps the port apart from the colons of the address.
  EXPECT_EQ(v6->Key(), "[::1]:53");
  EXPECT_EQ(&a->Metadata(), md.get());
  EXPECT_EQ(a->SharedMetadata(), md);
}

TEST(PacketAdapter, ForwardsToThePacketAndDropsOnce) {
  auto packet = std::make_shared<FakePacket>("127.0.0.1", 40000);
  auto a = NewPacketAdapter(packet, std::make_shared<Metadata>());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->Data().data()), a->Data().size()), "ping");
  EXPECT_EQ(a->LocalAddr(), packet->LocalAddr());
  a->Drop();
  a->Drop();
  // The count is read on the packet itself, so it shows that the second Drop stopped in the
  // adapter.
  EXPECT_EQ(packet->drops, 1);

  // Replies still reach the client after the payload was dropped.
  common::net::socket::RunTask([&](auto) -> Task<void> {
    // The reply and its sender are locals of the coroutine, so the span over them stays valid
    // while WriteBackTo is awaited.
    const std::string reply = "pong";
    const net_addr from{"udp", "127.0.0.2", 53};
    auto n = co_await a->WriteBackTo(std::as_bytes(std::span(reply)), from);
    // A failed write counts as 0 bytes and so fails the comparison instead of reading a missing
    // value.
    EXPECT_EQ(n.value_or(0), 4u);
  });
  // This stops the test if no reply came, since the next lines index the first one.
  ASSERT_EQ(packet->replies.size(), 1u);
  EXPECT_EQ(packet->replies[0].first, "pong");
  EXPECT_EQ(packet->replies[0].second.String(), "127.0.0.2:53");
}

// An inbound's datagram made as an adapter already, with its own record and
// a key of its own making.
class OwnAdapter final : public PacketAdapter {
 public:
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  net_addr LocalAddr() const override { return {"udp", "10.0.0.9", 7000}; }
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net_addr&) override {
    co_return data.size();
  }
  const std::string& Key() const override { return key; }
  constant::Metadata& Metadata() const override { return *md; }
  MetadataPtr SharedMetadata() const override { return md; }
  MetadataPtr md = std::make_shared<constant::Metadata>();
  std::string key = "10.0.0.9:7000";
};

TEST(PacketAdapter, AnAdapterOfItsOwnRecordIsHandedBackAsItIs) {
  struct Case {
    const char* name;
    bool same_record;
  };
  for (const Case& c : {Case{"own record", true}, Case{"another record", false}}) {
    SCOPED_TRACE(c.name);
    auto own = std::make_shared<OwnAdapter>();
    // This key differs from the text of LocalAddr, so the key alone tells whether the adapter was
    // handed back or wrapped in a new one.
    own->key = "made by the inbound";
    auto other = std::make_shared<Metadata>();
    // Both records are default ones with equal content. Only the pointer differs, which is what
    // decides the case.
    const MetadataPtr md = c.same_record ? own->md : other;
    auto a = NewPacketAdapter(own, md);
    EXPECT_EQ(a.get() == own.get(), c.same_record);
    // Wrapped, the key is the client address's text and the record the one given.
    EXPECT_EQ(a->Key(), c.same_record ? "made by the inbound" : "10.0.0.9:7000");
    // Either way the result must expose the record the caller passed in.
    EXPECT_EQ(&a->Metadata(), md.get());
  }
}

// Where the tunnel runs a datagram's session follows from its markers, for a
// packet that does not say so itself and for the adapter around it.
class AnywherePacket final : public UDPPacket, public UDPPacketRepliesAnywhere {
 public:
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  net_addr LocalAddr() const override { return {"udp", "127.0.0.1", 1}; }
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> d, const net_addr&) override { co_return d.size(); }
};
// Differs from AnywherePacket only in its marker base, so any difference in placement comes from
// that base.
class BesidePacket final : public UDPPacket, public UDPPacketStepsBeside {
 public:
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  net_addr LocalAddr() const override { return {"udp", "127.0.0.1", 2}; }
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> d, const net_addr&) override { co_return d.size(); }
};

TEST(PacketAdapter, PlacementFollowsTheMarkersAndPassesThroughTheAdapter) {
  struct Case {
    const char* name;
    UDPPacketPtr packet;
    UDPPlacement want;
  };
  for (const Case& c : {Case{"plain", std::make_shared<FakePacket>("127.0.0.1", 1), UDPPlacement::kReader},
                        Case{"replies anywhere", std::make_shared<AnywherePacket>(), UDPPlacement::kAnywhere},
                        Case{"steps beside", std::make_shared<BesidePacket>(), UDPPlacement::kBeside}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packet->Placement(), c.want);
    // A packet that is not an adapter answers null here, which sends NewPacketAdapter down its
    // wrapping path.
    EXPECT_EQ(c.packet->AsAdapter(), nullptr);
    auto a = NewPacketAdapter(c.packet, std::make_shared<Metadata>());
    // The wrapper carries no marker of its own, so the right answer can only come from asking the
    // packet inside.
    EXPECT_EQ(a->Placement(), c.want);
    // An adapter names itself, which lets NewPacketAdapter recognise one it is given.
    EXPECT_EQ(a->AsAdapter(), a.get());
  }
}

}  // namespace
}  // namespace zentra::constant
