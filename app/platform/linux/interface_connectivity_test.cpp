/*
 * Drives the polling with a manual clock and a list of links the test edits, so no real time
 * passes and no real interface matters. Only the last test reads the machine's own interfaces, and
 * it needs a loopback among them.
 */
#include "app/platform/linux/interface_connectivity.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace app::platform::linux {
namespace {

using K = common::ConnectivityKind;
using M = common::LinkState::Medium;

TEST(InterfaceConnectivityTest, ReportsTheStartThenEachChangeOfTheKindsUntilStopped) {
  common::ManualScheduler clock;
  std::vector<common::LinkState> links = {{"eth1", M::ethernet, true, true}};
  InterfaceConnectivity connectivity(clock, [&links] { return links; });
  std::vector<std::vector<K>> reports;
  connectivity.listen([&reports](const std::vector<K>& kinds) { reports.push_back(kinds); });

  EXPECT_TRUE(reports.empty());  // delivered from the event loop, not inside `listen`
  // Advancing by zero fires the start timer; the two intervals after it poll the same kinds and
  // must add nothing.
  clock.advance(std::chrono::milliseconds(0));
  clock.advance(InterfaceConnectivity::kInterval * 2);
  ASSERT_EQ(reports, (std::vector<std::vector<K>>{{K::ethernet}}));  // the start, once
  reports.clear();

  // An unknown medium named "tun0" is reported as a VPN beside the Ethernet link.
  links.push_back({"tun0", M::unknown, true, true});
  clock.advance(InterfaceConnectivity::kInterval);
  links.back().name = "tun1";  // another tunnel: the same kinds
  clock.advance(InterfaceConnectivity::kInterval);
  links.clear();
  clock.advance(InterfaceConnectivity::kInterval);
  // Three polls give two reports: the rename adds none, and an empty list of links is reported as
  // `none`.
  EXPECT_EQ(reports, (std::vector<std::vector<K>>{{K::ethernet, K::vpn}, {K::none}}));

  connectivity.listen({});
  // Stopping has to cancel the timer, not just silence the reports.
  EXPECT_EQ(clock.pending(), 0u);
  links.push_back({"wlan0", M::wifi, true, true});
  clock.advance(InterfaceConnectivity::kInterval * 3);
  EXPECT_EQ(reports.size(), 2u);
}

TEST(InterfaceConnectivityTest, TheSystemsInterfacesIncludeLoopback) {
  const std::vector<common::LinkState> links = systemLinks();
  EXPECT_TRUE(std::ranges::any_of(links, [](const common::LinkState& l) { return l.medium == M::loopback; }));
}

}  // namespace
}  // namespace app::platform::linux
