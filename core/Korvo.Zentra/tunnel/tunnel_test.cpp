#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

namespace zentra::tunnel {
namespace {

TEST(TunnelMode, TextForms) {
  TunnelMode m = TunnelMode::Rule;
  ASSERT_TRUE(UnmarshalText("GLOBAL", m).has_value());
  EXPECT_EQ(m, TunnelMode::Global);
  ASSERT_TRUE(UnmarshalText("DIRECT", m).has_value());
  EXPECT_EQ(m, TunnelMode::Direct);
  auto bad = UnmarshalText("direct ", m);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid mode");
  EXPECT_EQ(m, TunnelMode::Direct);  // unchanged
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
  EXPECT_EQ(String(TunnelMode::Rule), "rule");
}

TEST(TunnelStatus, GatesInbounds) {
  const struct {
    void (*set)();
    bool http, inner;
  } cases[] = {{OnSuspend, false, false}, {OnInnerLoading, false, true}, {OnRunning, true, true}};
  for (const auto& c : cases) {
    c.set();
    EXPECT_EQ(IsHandle(constant::Type::HTTP), c.http) << String(Status());
    EXPECT_EQ(IsHandle(constant::Type::INNER), c.inner) << String(Status());
  }
  OnSuspend();
}

}  // namespace
}  // namespace zentra::tunnel
