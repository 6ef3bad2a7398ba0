/*
 * Checks that a DNSContext passes on its parent's end while its identifier, message and type stay
 * its own.
 */
#include "context/dns_context.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentra::context {
namespace {

using Query = std::vector<std::uint8_t>;

TEST(DNSContext, ForwardsTheParentAndKeepsItsOwnFields) {
  auto [parent, cancel] = WithCancel(Context::Background());
  DNSContext<Query> a(parent, Query{1, 2});
  DNSContext<Query> b(parent, Query{});
  EXPECT_NE(a.ID(), b.ID());
  EXPECT_EQ(a.Msg(), (Query{1, 2}));
  EXPECT_FALSE(a.Deadline().has_value());
  EXPECT_FALSE(a.Done());
  EXPECT_EQ(a.Type(), "");
  a.SetType(DnsTypeFakeIP);
  EXPECT_EQ(a.Type(), "fakeip");

  // Each DNSContext copied the parent's handle, which shares one state, so this single call ends
  // both a and b.
  cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_EQ(a.Err(), ErrCanceled);
  // Usable wherever a plain context is expected.
  const Context& plain = b;
  EXPECT_EQ(plain.Err(), ErrCanceled);
}

}  // namespace
}  // namespace zentra::context
