/*
 * Runs the connectivity listener over an interface source whose links and clock belong to the
 * test, and counts the effects that each list sets off.
 */
#include "app/desktop_setup.h"

#include <gtest/gtest.h>

#include "app/platform/linux/interface_connectivity.h"
#include "app/providers/connectivity_manager.h"

namespace app {
namespace {

using M = common::LinkState::Medium;

// The address is read once at the start; the engine's connections close
// only when the interfaces really change.
TEST(DesktopSetupTest, TheStartReadsTheAddressAndOnlyAChangeClosesConnections) {
  common::ManualScheduler clock;
  std::vector<common::LinkState> links = {{"lo", M::loopback, true, true}, {"eth0", M::ethernet, true, true}};
  platform::linux::InterfaceConnectivity source(clock, [&links] { return links; });
  int closes = 0, reads = 0, checks = 0;
  providers::ConnectivityEffects e;
  e.closeConnections = [&closes] { ++closes; };
  e.updateLocalIp = [&reads] { ++reads; };
  e.addCheckIpNumDebounce = [&checks] { ++checks; };
  {
    providers::ConnectivityManager manager(source, connectivityListener(e));
    // Ten intervals over unchanged links must add nothing to the one read at the start.
    clock.advance(platform::linux::InterfaceConnectivity::kInterval * 10);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(checks, 0);

    // Without eth0 only loopback is left, so the next interval must bring exactly one of each
    // effect.
    links.pop_back();
    clock.advance(platform::linux::InterfaceConnectivity::kInterval);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(checks, 1);
  }
  // The manager is gone by now, so no timer may be left on the clock.
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace app
