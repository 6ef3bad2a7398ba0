#include "app/common/connectivity.h"

#include <gtest/gtest.h>

namespace app::common {
namespace {

using K = ConnectivityKind;
using M = LinkState::Medium;

LinkState up(std::string name, M medium) { return {std::move(name), medium, true, true}; }

TEST(ConnectivityTest, KindsOfTheUsableLinks) {
  struct Case {
    std::vector<LinkState> links;
    std::vector<K> kinds;
  };
  const std::vector<Case> cases = {
      {{}, {K::none}},
      {{up("lo", M::loopback)}, {K::none}},
      {{up("eth1", M::ethernet)}, {K::ethernet}},
      {{up("wlp2s0", M::wifi)}, {K::wifi}},
      // Named Wi-Fi by the interface rules even where the medium is unknown.
      {{up("en0", M::ethernet), up("Wi-Fi 2", M::unknown)}, {K::wifi}},
      {{up("eth1", M::ethernet), up("tun0", M::unknown)}, {K::ethernet, K::vpn}},
      {{up("utun3", M::unknown), up("wg0", M::unknown), up("ppp0", M::ppp)}, {K::vpn}},
      {{up("wwan0", M::mobile), up("bnep0", M::bluetooth), up("docker0", M::unknown)},
       {K::bluetooth, K::mobile, K::other}},
      // Down, or up without an address: not a connection.
      {{{"eth1", M::ethernet, false, true}, {"tun0", M::unknown, true, false}}, {K::none}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionKinds(c.links), c.kinds) << (c.links.empty() ? "" : c.links.front().name);
  }
}

}  // namespace
}  // namespace app::common
