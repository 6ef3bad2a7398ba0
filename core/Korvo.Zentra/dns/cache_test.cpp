/*
 * Tests which answers are stored, for how long, and what TTLs they show when served. Times are
 * computed from a clock reading or the stored expiry and passed in, so nothing sleeps. The size
 * limit and the TTL arithmetic are tested by direct calls, without going through PutMsgToCache.
 */
#include "dns/cache.h"

#include <gtest/gtest.h>

#include "dns/client.h"

namespace zentra::dns {
namespace {

using namespace std::chrono_literals;

// Types other than A and SOA keep default data, which is enough here because the cache code looks
// only at the TTLs.
msg::RR Rec(std::uint16_t type, std::uint32_t ttl) {
  msg::RR rr;
  rr.Name = "x.test.";
  rr.Type = type;
  rr.Ttl = ttl;
  if (type == msg::TypeA) rr.Data = msg::AData{common::netip::Addr::From4({10, 0, 0, 1})};
  if (type == msg::TypeSOA) rr.Data = msg::SOAData{"ns.test.", "h.test.", 1, 2, 3, 4, 5};
  return rr;
}

msg::Question Q(std::string name = "x.test.", std::uint16_t type = msg::TypeA) { return {std::move(name), type, msg::ClassINET}; }

TEST(Cache, TTLsFollowTheTimeInTheCache) {
  auto cache = NewCache("", 0);
  msg::Msg answer;
  answer.Answer = {Rec(msg::TypeA, 300), Rec(msg::TypeA, 600)};
  answer.Ns = {Rec(msg::TypeSOA, 60)};
  const auto t0 = std::chrono::system_clock::now();
  PutMsgToCache(*cache, "k", Q(), answer, t0);
  auto e = cache->GetWithExpire("k");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(e->expires), std::chrono::floor<std::chrono::seconds>(t0 + 60s));

  // Counting back from the stored expiry leaves exactly 40 s. The answer section drops by 300 - 40
  // = 260, so 600 becomes 340, while the authority section drops by only 20.
  auto [later, expired] = ServeCached(*e, e->expires - 40s);
  EXPECT_FALSE(expired);
  EXPECT_EQ(later.Ns[0].Ttl, 40u);
  EXPECT_EQ(later.Answer[0].Ttl, 40u);
  EXPECT_EQ(later.Answer[1].Ttl, 340u);

  auto [stale, was_expired] = ServeCached(*e, e->expires + 1s);
  EXPECT_TRUE(was_expired);
  for (const auto* sec : {&stale.Answer, &stale.Ns})
    for (const auto& rr : *sec) EXPECT_EQ(rr.Ttl, 1u);
  // The stored copy is never handed out.
  EXPECT_EQ(cache->GetWithExpire("k")->msg->Answer[1].Ttl, 600u);
}

TEST(Cache, WhatIsStored) {
  auto cache = NewCache("", 0);
  msg::Msg servfail;
  servfail.Hdr.Rcode = msg::RcodeServerFailure;
  const auto now = std::chrono::system_clock::now();
  // With no records the smallest TTL would be 0, so only the response code gets this stored.
  PutMsgToCache(*cache, "fail", Q(), servfail, now);
  auto e = cache->GetWithExpire("fail");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(e->expires), std::chrono::floor<std::chrono::seconds>(now + 5s));

  PutMsgToCache(*cache, "empty", Q(), msg::Msg{}, now);
  EXPECT_FALSE(cache->GetWithExpire("empty"));

  msg::Msg txt;
  txt.Answer = {Rec(msg::TypeTXT, 60)};
  PutMsgToCache(*cache, "acme", Q("_acme-challenge.x.test.", msg::TypeTXT), txt, now);
  EXPECT_FALSE(cache->GetWithExpire("acme"));
  // The exclusion looks at the question's type, not the answer's: the same TXT answer is stored
  // under an A question.
  PutMsgToCache(*cache, "acme-a", Q("_acme-challenge.x.test.", msg::TypeA), txt, now);
  EXPECT_TRUE(cache->GetWithExpire("acme-a"));
}

TEST(Cache, BoundedTo4096ByDefault) {
  // "ARC" in capitals is not "arc", so all three names give the LRU cache.
  for (const std::string algo : {"", "lru", "ARC"}) {
    auto cache = NewCache(algo, 0);
    auto m = std::make_shared<const msg::Msg>();
    const auto far = std::chrono::system_clock::now() + 1h;
    // One entry more than the limit, which must push out the oldest, k0.
    for (int i = 0; i < 4097; ++i) cache->SetWithExpire("k" + std::to_string(i), m, far);
    EXPECT_FALSE(cache->GetWithExpire("k0")) << algo;
    EXPECT_TRUE(cache->GetWithExpire("k4096")) << algo;
  }
  auto small = NewCache("arc", 2);
  auto m = std::make_shared<const msg::Msg>();
  const auto far = std::chrono::system_clock::now() + 1h;
  for (int i = 0; i < 3; ++i) small->SetWithExpire("k" + std::to_string(i), m, far);
  EXPECT_FALSE(small->GetWithExpire("k0"));
}

TEST(Cache, UpdateTTLNeverRisesNorReachesZero) {
  std::vector<msg::RR> rs = {Rec(msg::TypeA, 10), Rec(msg::TypeA, 20)};
  // The delta is 10: the first record falls to 0 and is raised to 1, the second falls to 10.
  UpdateTTL(rs, 0);
  EXPECT_EQ(rs[0].Ttl, 1u);
  EXPECT_EQ(rs[1].Ttl, 10u);
  std::vector<msg::RR> up = {Rec(msg::TypeA, 10)};
  // 10 - 50 wraps, and subtracting it gives 50; the minimum with the old TTL keeps 10.
  UpdateTTL(up, 50);  // a remaining time above the TTL leaves it
  EXPECT_EQ(up[0].Ttl, 10u);
  EXPECT_EQ(MinimalTTL({}), 0u);
}

}  // namespace
}  // namespace zentra::dns
