/*
 * Calls the listener that the manager installed on a fake source and records which effects run,
 * and in which order.
 */
#include "app/providers/connectivity_manager.h"

#include <gtest/gtest.h>

namespace app::providers {
namespace {

using K = common::ConnectivityKind;

class FakeConnectivity final : public common::Connectivity {
 public:
  // Keeps just the latest listener, so the empty one passed by the manager's destructor shows up
  // as an empty `listener`.
  void listen(Listener l) override { listener = std::move(l); }
  Listener listener;
};

TEST(ConnectivityManagerTest, AChangeClosesConnectionsUnlessAVpnCarriesThem) {
  struct Case {
    std::vector<K> kinds;
    std::vector<std::string> calls;
  };
  // Having no network closes connections just as wifi does; a VPN beside ethernet drops the
  // "close" step alone.
  const std::vector<Case> cases = {
      {{K::wifi}, {"close", "localIp", "check"}},
      {{K::none}, {"close", "localIp", "check"}},
      {{K::ethernet, K::vpn}, {"localIp", "check"}},
  };
  FakeConnectivity source;
  std::vector<std::string> calls;
  ConnectivityEffects effects{[&] { calls.push_back("close"); }, [&] { calls.push_back("localIp"); },
                              [&] { calls.push_back("check"); }};
  {
    ConnectivityManager manager(source, [&](const std::vector<K>& kinds) { onConnectivityChanged(kinds, effects); });
    ASSERT_TRUE(source.listener);
    for (const Case& c : cases) {
      calls.clear();
      source.listener(c.kinds);
      EXPECT_EQ(calls, c.calls) << c.kinds.size();
    }
  }
  EXPECT_FALSE(source.listener);  // the subscription ends with the manager
}

}  // namespace
}  // namespace app::providers
