/*
 * Runs pairs of devices in one process, with in-memory queues as the network and a clock the tests
 * move by hand. Each device's hooks append to its node's `out` and `delivered`; `Pump` feeds one
 * side's `out` to the other's `Receive`, and `Advance` steps the clock from timer to timer. Many
 * tests first send one packet and pump, which leaves a working session behind, then clear `out` so
 * that later counts cover new datagrams only. One test moves the sealing to worker threads and
 * returns the jobs through `Finish`; the last two drive a single device for configuration and
 * logging.
 */
#include "transport/wireguard/device.h"

#include <gtest/gtest.h>

#include "transport/wireguard/crypto_pool.h"

#include <deque>
#include <thread>
#include <string>
#include <vector>

namespace zentra::transport::wireguard {
namespace {

namespace netip = common::netip;

// For literals known to parse: the result is dereferenced unchecked.
netip::AddrPort Ep(const char* s) { return *netip::ParseAddrPort(s); }

// An IPv4 packet from `src` to `dst` with `payload` bytes after the header.
std::vector<std::uint8_t> Ipv4(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::size_t payload) {
  // Header fields not set below, such as the checksum, keep the filler 0xab.
  std::vector<std::uint8_t> p(20 + payload, 0xab);
  // Version 4 and a header of 5 words of 4 bytes, which is the 20 bytes reserved above.
  p[0] = 0x45;
  p[1] = 0;
  // The total length is big-endian: a payload of 100 gives 120, stored as 0x00 0x78. The receiving
  // side needs it to cut off the padding that transport messages carry.
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

// A recorded datagram. `from` becomes the source address the receiver sees; `to` is not used for
// routing, as `Pump` hands everything to the other node.
struct Wire {
  netip::AddrPort from, to;
  std::vector<std::uint8_t> bytes;
};

// One device with what it sent and delivered recorded; `crypto`, when
// given, seals and opens its transport messages elsewhere.
struct Node {
  // The hooks capture `this`, so a node must stay at its address for as long as its device lives.
  explicit Node(netip::AddrPort self, std::function<void(CryptoJobPtr)> crypto = nullptr) : addr(self) {
    DeviceHooks h;
    h.crypto = std::move(crypto);
    h.send = [this](const netip::AddrPort& to, Bytes d) { out.push_back({addr, to, {d.begin(), d.end()}}); };
    h.deliver = [this](MutBytes p) { delivered.emplace_back(p.begin(), p.end()); };
    // Rises on each call, because a responder refuses an initiation whose timestamp is not newer
    // than the last one from that peer.
    h.wall_nanos = [this] { return ++wall; };
    dev = std::make_unique<Device>(h);
  }
  netip::AddrPort addr;
  std::unique_ptr<Device> dev;
  std::deque<Wire> out;
  std::vector<std::vector<std::uint8_t>> delivered;
  std::uint64_t wall = 1000;
  // Must stay above `pub`, which is computed from it: members are initialised in declaration
  // order.
  Key priv = NewPrivateKey();
  Key pub = PublicKey(priv);

  // Counts what is still queued, so it has to be read before `Pump` empties `out`. It compares the
  // first four bytes with the plain message types.
  std::size_t Count(std::uint32_t type) const {
    std::size_t n = 0;
    for (const auto& w : out)
      if (w.bytes.size() >= 4 && Le32(w.bytes.data()) == type) ++n;
    return n;
  }
};

// Two devices A (10.0.0.2) and B (10.0.0.1) on a fake network and clock.
struct DevicePair : ::testing::Test {
  Node a{Ep("127.0.0.1:1000")};
  Node b{Ep("127.0.0.1:2000")};
  TimePoint now{} ;
  Key psk = NewPrivateKey();

  void SetUp() override {
    now = TimePoint{} + std::chrono::hours(1);
    ASSERT_TRUE(a.dev->IpcSet("private_key=" + KeyHex(a.priv) + "\npublic_key=" + KeyHex(b.pub) + "\npreshared_key=" +
                                  KeyHex(psk) + "\nendpoint=127.0.0.1:2000\nallowed_ip=0.0.0.0/0\n",
                              now));
    // B gets no endpoint for A and learns it from A's handshake, so A has to speak first. The /32
    // also limits which source addresses B accepts from A.
    ASSERT_TRUE(b.dev->IpcSet("private_key=" + KeyHex(b.priv) + "\npublic_key=" + KeyHex(a.pub) + "\npreshared_key=" +
                                  KeyHex(psk) + "\nallowed_ip=10.0.0.2/32\n",
                              now));
  }
  // Delivers every queued datagram until both are quiet.
  void Pump(bool drop_to_b = false) {
    // A first packet needs three rounds: initiation to B, response to A, then the held packet to
    // B. The limit of 20 ends the loop should the two never fall quiet.
    for (int round = 0; round < 20 && (!a.out.empty() || !b.out.empty()); ++round) {
      // Both queues are taken before any delivery, because `Receive` may append replies to them;
      // those wait for the next round.
      auto from_a = std::move(a.out);
      a.out.clear();
      auto from_b = std::move(b.out);
      b.out.clear();
      for (auto& w : from_a)
        if (!drop_to_b) b.dev->Receive(w.bytes, w.from, now);
      for (auto& w : from_b) a.dev->Receive(w.bytes, w.from, now);
    }
  }
  // Stops at each timer due up to `end` instead of jumping there, so retries and keep-alives
  // happen at their own times and are answered.
  void Advance(Duration d) {
    const TimePoint end = now + d;
    for (;;) {
      const TimePoint next = std::min(a.dev->NextTimer(), b.dev->NextTimer());
      if (next > end) break;
      // A timer may already be overdue, and the clock must not run backwards.
      now = std::max(now, next);
      a.dev->Tick(now);
      b.dev->Tick(now);
      Pump();
    }
    now = end;
  }
  // The packet is 20 + `n` bytes long, so a test can tell packets apart by size.
  void SendAtoB(std::size_t n = 100) {
    auto p = Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, n);
    a.dev->Send(p, now);
  }
};

TEST_F(DevicePair, HandshakeOnFirstPacketThenBothWays) {
  SendAtoB();
  // The data packet itself is held back until the session exists.
  EXPECT_EQ(a.Count(kTypeInitiation), 1u);
  Pump();
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered[0], Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, 100));
  // B answers on the session A confirmed.
  b.dev->Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 50), now);
  Pump();
  ASSERT_EQ(a.delivered.size(), 1u);
  // 20 + 50 bytes: the padding to a multiple of 16, which makes it 80 on the wire, is gone again.
  EXPECT_EQ(a.delivered[0].size(), 70u);
  EXPECT_TRUE(b.dev->Stats(a.pub)->last_handshake);
  EXPECT_EQ(*b.dev->Stats(a.pub)->endpoint, Ep("127.0.0.1:1000"));
}

TEST_F(DevicePair, SourceOutsideAllowedIpsIsDropped) {
  SendAtoB();
  Pump();
  a.dev->Send(Ipv4({10, 0, 0, 9}, {10, 0, 0, 1}, 10), now);
  Pump();
  EXPECT_EQ(b.delivered.size(), 1u);
}

TEST_F(DevicePair, RetriesEveryFiveSecondsAndGivesUpAfterNinety) {
  SendAtoB();
  const TimePoint start = now;
  std::vector<TimePoint> sent{now};
  a.out.clear();
  // Runs past the 90 s limit, so an attempt made too late would be recorded as well.
  while (now - start < 120s) {
    const TimePoint next = a.dev->NextTimer();
    if (next == TimePoint::max()) break;
    now = next;
    a.dev->Tick(now);
    if (a.Count(kTypeInitiation) > 0) sent.push_back(now);
    a.out.clear();  // B hears nothing
  }
  // With the longest gap of 5.334 s, 16 retries end at about 85.3 s, still within 90 s; with the
  // first initiation that makes at least 17.
  ASSERT_GE(sent.size(), 17u);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i] - sent[i - 1], kRekeyTimeout);
    // The 334 ms on top is the room for random jitter.
    EXPECT_LE(sent[i] - sent[i - 1], kRekeyTimeout + 334ms);
  }
  EXPECT_LE(sent.back() - start, kRekeyAttemptTime);
  // Given up: the staged packet is gone, a later handshake carries nothing old.
  SendAtoB(7);
  Pump();
  ASSERT_EQ(b.delivered.size(), 1u);
  // 20 + 7 bytes, the new packet; the one given up was 120 bytes long.
  EXPECT_EQ(b.delivered[0].size(), 27u);
}

TEST_F(DevicePair, RekeyAfterTimeOnSend) {
  SendAtoB();
  Pump();
  a.out.clear();
  Advance(119s);
  SendAtoB();
  // At 119 s the keys are still below `kRekeyAfterTime`; two seconds later they are past it.
  EXPECT_EQ(a.Count(kTypeInitiation), 0u);
  Pump();
  Advance(2s);
  SendAtoB();
  EXPECT_EQ(a.Count(kTypeInitiation), 1u);
  Pump();
  // The packet sent at 121 s arrives too, since keys past the rekey age may be used until
  // `kRejectAfterTime`.
  EXPECT_EQ(b.delivered.size(), 3u);
}

TEST_F(DevicePair, KeysAreRejectedAfterTheirTime) {
  SendAtoB();
  Pump();
  ASSERT_EQ(b.delivered.size(), 1u);
  // A packet sealed now that arrives once the keys are 180 s old is dropped.
  now += 1s;
  SendAtoB();
  ASSERT_EQ(a.Count(kTypeTransport), 1u);
  Wire late = a.out.back();
  a.out.clear();
  // The clock jumps without a `Tick`, so the refusal has to come from the age check on receipt and
  // not from a timer that cleared the keys.
  now += 180s;
  b.dev->Receive(late.bytes, late.from, now);
  EXPECT_EQ(b.delivered.size(), 1u);
  // Nor does A seal with them: the packet waits for a new handshake.
  SendAtoB();
  EXPECT_EQ(a.Count(kTypeTransport), 0u);
  EXPECT_EQ(a.Count(kTypeInitiation), 1u);
  Pump();
  EXPECT_EQ(b.delivered.size(), 2u);
}

TEST_F(DevicePair, PassiveKeepaliveAfterTenSeconds) {
  SendAtoB();
  Pump();
  b.out.clear();
  // B owes A a packet: after 10 s of silence it sends an empty one.
  now += 9s;
  b.dev->Tick(now);
  EXPECT_TRUE(b.out.empty());
  now += 1s;
  b.dev->Tick(now);
  ASSERT_EQ(b.Count(kTypeTransport), 1u);
  // An empty packet leaves only the header and the authentication tag.
  EXPECT_EQ(b.out[0].bytes.size(), kTransportMin);
}

TEST_F(DevicePair, NewHandshakeWhenDataGetsNoAnswer) {
  SendAtoB();
  Pump();
  a.out.clear();
  SendAtoB();
  a.out.clear();  // lost, and B never answers
  // 15 s is `kKeepaliveTimeout` plus `kRekeyTimeout`: the peer's 10 s to answer at least with a
  // keep-alive, and 5 s more.
  now += 15s;
  a.dev->Tick(now);
  EXPECT_EQ(a.Count(kTypeInitiation), 1u);
}

TEST_F(DevicePair, PersistentKeepalive) {
  // Names an existing peer, so the endpoint from `SetUp` stays and the handshake can go out.
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + KeyHex(b.pub) + "\npersistent_keepalive_interval=25\n", now));
  a.dev->Tick(now);  // the first keep-alive starts the handshake
  EXPECT_EQ(a.Count(kTypeInitiation), 1u);
  Pump();
  EXPECT_TRUE(a.dev->Stats(b.pub)->last_handshake);
  a.out.clear();
  // The interval counts from the packet sent when the handshake completed: nothing at 24 s, one at
  // 25 s.
  now += 24s;
  a.dev->Tick(now);
  EXPECT_EQ(a.Count(kTypeTransport), 0u);
  now += 1s;
  a.dev->Tick(now);
  EXPECT_EQ(a.Count(kTypeTransport), 1u);
}

TEST_F(DevicePair, RoamingOnlyOnAuthenticatedPackets) {
  SendAtoB();
  Pump();
  SendAtoB();
  ASSERT_EQ(a.out.size(), 1u);
  auto good = a.out.front().bytes;
  a.out.clear();
  auto forged = good;
  // Byte 20 lies behind the 16-byte header, so the message still finds its session and fails only
  // at authentication. Its counter must not be marked as seen, or the genuine message below would
  // be refused as a replay.
  forged[20] ^= 1;
  auto copy = forged;
  b.dev->Receive(copy, Ep("127.0.0.9:9"), now);
  EXPECT_EQ(*b.dev->Stats(a.pub)->endpoint, Ep("127.0.0.1:1000"));
  // `Receive` may change the buffer it is given, so each attempt starts from a new copy.
  copy = good;
  b.dev->Receive(copy, Ep("127.0.0.7:7"), now);
  EXPECT_EQ(*b.dev->Stats(a.pub)->endpoint, Ep("127.0.0.7:7"));
  // A replay from yet another address is refused and moves nothing.
  copy = good;
  b.dev->Receive(copy, Ep("127.0.0.8:8"), now);
  EXPECT_EQ(*b.dev->Stats(a.pub)->endpoint, Ep("127.0.0.7:7"));
  EXPECT_EQ(b.delivered.size(), 2u);
}

TEST_F(DevicePair, MalformedDatagramsAreDroppedSilently) {
  SendAtoB();
  Pump();
  b.out.clear();
  // The sizes sit at the edges: 147 and 149 around the 148 bytes of an initiation, and 31 just
  // below the smallest transport message.
  std::vector<std::vector<std::uint8_t>> junk = {
      {}, {1}, {1, 0, 0, 0}, std::vector<std::uint8_t>(147, 1), std::vector<std::uint8_t>(149, 1),
      std::vector<std::uint8_t>(31, 4), std::vector<std::uint8_t>(64, 5), std::vector<std::uint8_t>(200, 4)};
  junk[3][0] = 1;
  for (auto& j : junk) b.dev->Receive(j, Ep("127.0.0.5:5"), now);
  EXPECT_TRUE(b.out.empty());
  EXPECT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(*b.dev->Stats(a.pub)->endpoint, Ep("127.0.0.1:1000"));
}

TEST_F(DevicePair, CookieReplyUnderLoad) {
  // Forces B to demand a valid mac2, which A can compute only after receiving a cookie.
  b.dev->SetUnderLoadForTest(true);
  SendAtoB();
  Pump();
  // B answered with a cookie, not a response.
  EXPECT_TRUE(b.delivered.empty());
  EXPECT_FALSE(a.dev->Stats(b.pub)->last_handshake);
  // The retry carries mac2 with the cookie and gets through.
  Advance(6s);
  EXPECT_TRUE(a.dev->Stats(b.pub)->last_handshake);
  // Six seconds fit one retry, due after 5 to 5.334 s, and the held packet follows it.
  ASSERT_EQ(b.delivered.size(), 1u);
}

TEST_F(DevicePair, CookieRepliesUnderManyInitiations) {
  // A flood of initiations from many sources: each gets at most a cookie
  // reply (64 bytes), never a response, and B keeps no state for them.
  b.dev->SetUnderLoadForTest(true);
  SendAtoB();
  ASSERT_EQ(a.out.size(), 1u);
  const auto init = a.out.front().bytes;
  a.out.clear();
  for (int i = 0; i < 500; ++i)
  {
    auto copy = init;
    // The last address byte wraps after 255, but the port differs for each `i`, so all 500 sources
    // are distinct.
    b.dev->Receive(copy, netip::AddrPort(netip::Addr::From4({127, 0, 1, std::uint8_t(i)}), std::uint16_t(4000 + i)), now);
  }
  EXPECT_EQ(b.out.size(), 500u);
  for (const auto& w : b.out) EXPECT_EQ(w.bytes.size(), kCookieSize);
  EXPECT_FALSE(b.dev->Stats(a.pub)->last_handshake);
}

// Two devices whose workers are three contexts of their own each: every
// context seals, and each peer's packets arrive whole and in the order they
// were sent, both ways, though the contexts finish their batches in any
// order.
TEST(WireGuardDeviceWorkers, ThreeContextsSealAndEachPeersOrderIsKept) {
  // Has no thread of its own: the test thread polls it, so the devices, their queues and the plain
  // counter `out` need no locks.
  asio::io_context owner;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, `run` would return at once on a context that has no work yet.
    guards.push_back(asio::make_work_guard(*contexts.back()));
    executors.push_back(contexts.back()->get_executor());
  }
  for (auto& c : contexts) threads.emplace_back([io = c.get()] { io->run(); });

  const TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::size_t out = 0;  // jobs handed to a pool and not back yet
  // Declared before the nodes, whose hooks refer to them, and filled after, as their callbacks
  // refer to the nodes. No job may be submitted in between.
  std::unique_ptr<CryptoPool> pool_a, pool_b;
  Node a(Ep("127.0.0.1:1000"), [&](CryptoJobPtr j) { ++out, pool_a->Submit(std::move(j)); });
  Node b(Ep("127.0.0.1:2000"), [&](CryptoJobPtr j) { ++out, pool_b->Submit(std::move(j)); });
  pool_a = std::make_unique<CryptoPool>(owner.get_executor(), executors, [&](CryptoJobPtr j) {
    --out;
    a.dev->Finish(std::move(j), now);
  });
  pool_b = std::make_unique<CryptoPool>(owner.get_executor(), executors, [&](CryptoJobPtr j) {
    --out;
    b.dev->Finish(std::move(j), now);
  });
  ASSERT_TRUE(a.dev->IpcSet("private_key=" + KeyHex(a.priv) + "\npublic_key=" + KeyHex(b.pub) +
                                "\nendpoint=127.0.0.1:2000\nallowed_ip=0.0.0.0/0\n",
                            now));
  ASSERT_TRUE(b.dev->IpcSet("private_key=" + KeyHex(b.priv) + "\npublic_key=" + KeyHex(a.pub) +
                                "\nendpoint=127.0.0.1:1000\nallowed_ip=10.0.0.2/32\n",
                            now));
  // Carries datagrams both ways and runs the owner until nothing is in
  // flight: no datagram queued, no job out.
  const auto pump = [&] {
    // Real time, because the workers take real time while the devices' clock stands still at
    // `now`.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < bound) {
      owner.poll();
      // A context that runs out of work stops, and later polls would do nothing without a restart.
      if (owner.stopped()) owner.restart();
      if (a.out.empty() && b.out.empty()) {
        if (out == 0) return true;
        // Only jobs are outstanding, so this waits for one to come back instead of spinning.
        owner.run_one_for(std::chrono::milliseconds(100));
        continue;
      }
      auto from_a = std::move(a.out);
      a.out.clear();
      auto from_b = std::move(b.out);
      b.out.clear();
      for (auto& w : from_a) b.dev->Receive(w.bytes, w.from, now);
      for (auto& w : from_b) a.dev->Receive(w.bytes, w.from, now);
    }
    return false;
  };
  const auto numbered = [](std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::uint32_t n) {
    // Lengths vary with the number, from 220 to 819 bytes for the 600 packets, so jobs differ in
    // size.
    auto p = Ipv4(src, dst, 200 + n % 700);
    PutLe32(p.data() + 20, n);
    return p;
  };
  const auto numbers = [](const std::vector<std::vector<std::uint8_t>>& got) {
    std::vector<std::uint32_t> n;
    // A packet too short to hold a number becomes a value that matches none of those expected.
    for (const auto& p : got) n.push_back(p.size() >= 24 ? Le32(p.data() + 20) : ~0u);
    return n;
  };

  constexpr std::uint32_t kPackets = 600;
  // Sent alone: only `kMaxStaged` (128) packets are held during a handshake, so a burst of 600
  // would lose its oldest.
  a.dev->Send(numbered({10, 0, 0, 2}, {10, 0, 0, 1}, 0), now);  // starts the handshake
  ASSERT_TRUE(pump()) << "the handshake and first packet did not settle";
  for (std::uint32_t n = 1; n < kPackets; ++n) a.dev->Send(numbered({10, 0, 0, 2}, {10, 0, 0, 1}, n), now);
  for (std::uint32_t n = 0; n < kPackets; ++n) b.dev->Send(numbered({10, 0, 0, 1}, {10, 0, 0, 2}, n), now);
  ASSERT_TRUE(pump()) << out << " jobs still out";

  std::vector<std::uint32_t> want(kPackets);
  for (std::uint32_t n = 0; n < kPackets; ++n) want[n] = n;
  // Comparing whole sequences catches loss, duplicates and reordering alike.
  EXPECT_EQ(numbers(b.delivered), want);
  EXPECT_EQ(numbers(a.delivered), want);
  for (std::uint32_t n = 0; n < kPackets && n < b.delivered.size(); ++n)
    ASSERT_EQ(b.delivered[n], numbered({10, 0, 0, 2}, {10, 0, 0, 1}, n)) << n;
  for (auto* pool : {pool_a.get(), pool_b.get()}) {
    const auto jobs = pool->JobsPerContext();
    ASSERT_EQ(jobs.size(), 3u);
    for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_GT(jobs[i], 0u) << "context " << i << " sealed nothing";
  }

  // The pools go first, while their contexts still run; dropping the guards then lets each `run`
  // return, so the joins can finish.
  pool_a.reset();
  pool_b.reset();
  guards.clear();
  for (auto& t : threads) t.join();
}

TEST(WireGuardDevice, IpcSetKeys) {
  DeviceHooks h;
  Device d(h);
  const TimePoint now{};
  const Key k = NewPrivateKey(), p1 = PublicKey(NewPrivateKey()), p2 = PublicKey(NewPrivateKey());
  ASSERT_TRUE(d.IpcSet("private_key=" + KeyHex(k) + "\nlisten_port=0\nreplace_peers=true\npublic_key=" + KeyHex(p1) +
                           "\nendpoint=[::1]:51820\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\nprotocol_version=1\n",
                       now));
  EXPECT_EQ(d.PeerCount(), 1u);
  EXPECT_EQ(*d.Stats(p1)->endpoint, Ep("[::1]:51820"));
  // update_only touches existing peers only.
  ASSERT_TRUE(d.IpcSet("public_key=" + KeyHex(p2) + "\nupdate_only=true\nendpoint=127.0.0.1:1\n", now));
  // The second key is unknown, so its section creates no peer, and the endpoint line in it is not
  // an error.
  EXPECT_EQ(d.PeerCount(), 1u);
  ASSERT_TRUE(d.IpcSet("public_key=" + KeyHex(p1) + "\nupdate_only=true\nendpoint=127.0.0.1:2\n", now));
  EXPECT_EQ(*d.Stats(p1)->endpoint, Ep("127.0.0.1:2"));
  ASSERT_TRUE(d.IpcSet("public_key=" + KeyHex(p1) + "\nremove=true\n", now));
  EXPECT_EQ(d.PeerCount(), 0u);

  const std::pair<std::string, std::string> bad[] = {
      {"frobnicate=1\n", "unknown device key: frobnicate"},
      {"public_key=" + KeyHex(p1) + "\nfrobnicate=1\n", "unknown peer key: frobnicate"},
      {"private_key=abc\n", "invalid private_key: key is not 64 hexadecimal digits"},
      {"no equals sign\n", "configuration line without '='"},
      {"public_key=" + KeyHex(p1) + "\nendpoint=host.example:1\n", ""},
      {"public_key=" + KeyHex(p1) + "\nallowed_ip=10.0.0.0\n", ""},
      {"public_key=" + KeyHex(p1) + "\nprotocol_version=2\n", "invalid protocol_version value"},
      {"jc=x\n", "invalid jc value: x"},
      {"jmin=10\njmax=5\n", "jmin is greater than jmax"},
      {"h1=5\nh2=5\n", "header values overlap"},
      {"i1=<z 1>\n", "invalid tagged packet: unknown tag <z>"},
  };
  for (const auto& [text, want] : bad) {
    // A bad text keeps the lines before it applied, so each case needs its own device.
    Device fresh(h);
    auto r = fresh.IpcSet(text, now);
    ASSERT_FALSE(r) << text;
    // An empty text marks cases where only the failure is checked, not its wording.
    if (!want.empty()) {
      EXPECT_EQ(r.error().Text(), want) << text;
    }
  }
}

TEST(WireGuardDevice, KeysNeverReachTheLog) {
  std::vector<std::string> lines;
  DeviceHooks h;
  h.log = [&](bool, const std::string& l) { lines.push_back(l); };
  h.send = [](const netip::AddrPort&, Bytes) {};
  Device d(h);
  const Key k = NewPrivateKey(), p = PublicKey(NewPrivateKey());
  ASSERT_TRUE(d.IpcSet("private_key=" + KeyHex(k) + "\npublic_key=" + KeyHex(p) +
                           "\nendpoint=127.0.0.1:9\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=1\n",
                       TimePoint{}));
  // Reaches 145 s, beyond the 90 s of handshake attempts, with nothing ever answering.
  for (int i = 0; i < 30; ++i) d.Tick(TimePoint{} + std::chrono::seconds(i * 5));
  // Without any lines, the checks below would pass without testing anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(KeyHex(k)), std::string::npos);
    EXPECT_EQ(l.find(KeyHex(p)), std::string::npos);
    EXPECT_EQ(l.find(ShortKey(p)) != std::string::npos, true) << l;
  }
}

}  // namespace
}  // namespace zentra::transport::wireguard
