/*
 * Runs the keys, the hash and the three strategies against three fake members, choosing through
 * `Unwrap` without dialling. A delay above 0 makes a member alive and 0 makes it dead; tests
 * change it after the group is built, and the next `Unwrap` has to see it, because strategies ask
 * for health at each choice. Strategy state carries over between calls, so the order of steps
 * within a test matters.
 */
#include "adapter/outboundgroup/loadbalance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/group_testing.h"
#include "adapter/outboundgroup/parser.h"

namespace zentra::adapter::outboundgroup {
namespace {

using testing::FakeProvider;
using testing::FakeProxy;

struct Members {
  std::shared_ptr<FakeProxy> a = std::make_shared<FakeProxy>("A"), b = std::make_shared<FakeProxy>("B"),
                             c = std::make_shared<FakeProxy>("C");
  Members() {
    for (auto* p : {&a, &b, &c}) (*p)->SetDelay(10);
  }
  // Declared after a, b and c, since members are initialised in declaration order and this one
  // copies their pointers.
  std::shared_ptr<FakeProvider> provider =
      std::make_shared<FakeProvider>("own", std::vector<constant::ProxyPtr>{a, b, c});
};

std::shared_ptr<LoadBalance> Make(const Members& m, const std::string& strategy, bool disable_udp = false) {
  config::GroupCommonOption o;
  o.Name = "lb";
  o.URL = "http://127.0.0.1:9/t";
  o.ExpectedStatus = "*";
  o.DisableUDP = disable_udp;
  auto g = NewLoadBalance(o, {m.provider}, strategy);
  EXPECT_TRUE(g) << g.error().Text();
  return *g;
}

// An empty `dst` or `src` leaves that address unset. The fixed default source keeps sticky keys
// equal between calls whose hosts share a registrable domain.
constant::Metadata Dest(std::string host, std::string dst = "", std::string src = "10.0.0.1") {
  constant::Metadata md;
  md.Host = std::move(host);
  if (!dst.empty()) md.DstIP = *common::netip::ParseAddr(dst);
  if (!src.empty()) md.SrcIP = *common::netip::ParseAddr(src);
  return md;
}

TEST(LoadBalance, DestinationKeys) {
  const auto key = [](const constant::Metadata& m) { return DestinationKey(&m); };
  EXPECT_EQ(key(Dest("www.example.co.uk")), "example.co.uk");
  EXPECT_EQ(key(Dest("api.example.co.uk")), "example.co.uk");
  EXPECT_EQ(key(Dest("1.2.3.4", "5.6.7.8")), "1.2.3.4");
  EXPECT_EQ(key(Dest("::1")), "::1");
  EXPECT_EQ(key(Dest("", "5.6.7.8")), "5.6.7.8");
  EXPECT_EQ(key(Dest("co.uk", "5.6.7.8")), "5.6.7.8");  // a public suffix itself
  EXPECT_EQ(key(Dest("")), "");
  EXPECT_EQ(DestinationKey(nullptr), "");
  const auto both = Dest("www.example.com");
  EXPECT_EQ(SourceAndDestinationKey(&both), "10.0.0.1example.com");
}

TEST(LoadBalance, JumpHashKnownAnswers) {
  EXPECT_EQ(JumpHash(0, 0), 0);
  EXPECT_EQ(JumpHash(12345, 1), 0);
  // Answers of the published algorithm, worked out apart.
  EXPECT_EQ(JumpHash(1, 100), 55);
  EXPECT_EQ(JumpHash(0xdeadbeef, 1000), 285);
  // The widest key meets the largest bucket count, where the intermediate position can need more
  // than 32 bits.
  EXPECT_EQ(JumpHash(~std::uint64_t{0}, 2147483647), 699554662);
  // Growing the bucket count moves a key only to the new bucket.
  for (std::uint64_t k = 0; k < 200; ++k) {
    const auto before = JumpHash(k, 10), after = JumpHash(k, 11);
    EXPECT_TRUE(after == before || after == 10) << k;
  }
}

TEST(LoadBalance, RoundRobinSkipsDeadMembers) {
  Members m;
  m.b->SetDelay(0);
  auto g = Make(m, "round-robin");
  const auto md = Dest("x.example");
  std::string seen;
  // The turns start at index 0: A, then C past the dead B, which brings the position back to 0,
  // and the same again.
  for (int i = 0; i < 4; ++i) seen += g->Unwrap(md, true)->Name();
  EXPECT_EQ(seen, "ACAC");
  // Without touching the position stays.
  EXPECT_EQ(g->Unwrap(md, false)->Name(), "A");
  EXPECT_EQ(g->Unwrap(md, false)->Name(), "A");

  for (auto* p : {&m.a, &m.b, &m.c}) (*p)->SetDelay(0);
  seen.clear();
  for (int i = 0; i < 3; ++i) seen += g->Unwrap(md, true)->Name();
  EXPECT_EQ(seen, "AAA");
  // The all-dead calls did not move the position from 0, so the search starts at A, skips it and
  // finds B.
  m.b->SetDelay(5);
  EXPECT_EQ(g->Unwrap(md, true)->Name(), "B");
}

TEST(LoadBalance, ConsistentHashingKeepsASiteOnOneMember) {
  Members m;
  auto g = Make(m, "consistent-hashing");
  // Both hosts reduce to example.org and so share one key.
  const auto www = g->Unwrap(Dest("www.example.org"), true)->Name();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g->Unwrap(Dest("api.example.org"), true)->Name(), www);
  // A dead choice moves to an alive member.
  for (auto* p : {&m.a, &m.b, &m.c})
    if ((*p)->Name() == www) (*p)->SetDelay(0);
  const auto moved = g->Unwrap(Dest("www.example.org"), true)->Name();
  EXPECT_NE(moved, www);
  for (auto* p : {&m.a, &m.b, &m.c}) (*p)->SetDelay(0);
  // With no member alive the first is returned, whichever one the hash names.
  EXPECT_EQ(g->Unwrap(Dest("www.example.org"), true)->Name(), "A");
}

TEST(LoadBalance, StickySessions) {
  Members m;
  auto g = Make(m, "sticky-sessions");
  const auto first = g->Unwrap(Dest("a.example.net"), true)->Name();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g->Unwrap(Dest("b.example.net"), true)->Name(), first);
  // The stored member died: another is drawn, and kept.
  for (auto* p : {&m.a, &m.b, &m.c})
    if ((*p)->Name() == first) (*p)->SetDelay(0);
  std::string next;
  // One call can fail to leave the dead member: after the stored index it tests three clock-based
  // draws, and if all of them hit the dead member it falls back to A, which may be that same one.
  // Repeating the call makes such bad luck very unlikely to decide the test.
  for (int i = 0; i < 20 && (next.empty() || next == first); ++i) next = g->Unwrap(Dest("a.example.net"), true)->Name();
  EXPECT_NE(next, first);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g->Unwrap(Dest("a.example.net"), true)->Name(), next);
}

TEST(LoadBalance, UdpStrategyTextAndRecord) {
  Members m;
  // UDP is off in every member, yet the group reports it, since its answer depends on the option
  // alone.
  for (auto* p : {&m.a, &m.b, &m.c}) (*p)->SetUDP(false);
  EXPECT_TRUE(Make(m, "round-robin")->SupportUDP());
  EXPECT_FALSE(Make(m, "round-robin", true)->SupportUDP());
  config::GroupCommonOption o;
  o.Name = "lb";
  auto bad = NewLoadBalance(o, {m.provider}, "Round-Robin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported strategy: Round-Robin");
  auto j = *Make(m, "sticky-sessions")->MarshalJSON();
  EXPECT_EQ(j["type"], "LoadBalance");
  EXPECT_EQ(j["all"], (nlohmann::json{"A", "B", "C"}));
  EXPECT_FALSE(j.contains("now"));
}

}  // namespace
}  // namespace zentra::adapter::outboundgroup
