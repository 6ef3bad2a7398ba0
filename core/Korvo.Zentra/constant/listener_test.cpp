/*
 * Checks the text JoinHostPorts builds: one host:port for each port, brackets around IPv6, and
 * port 0 when the span is empty.
 */
#include "constant/listener.h"

#include <gtest/gtest.h>

namespace zentra::constant {
namespace {

TEST(JoinHostPorts, RawAddressForms) {
  const std::uint16_t two[] = {7890, 7891};
  const std::uint16_t one[] = {53};
  EXPECT_EQ(JoinHostPorts("0.0.0.0", two), "0.0.0.0:7890,0.0.0.0:7891");
  EXPECT_EQ(JoinHostPorts("0.0.0.0", {}), "0.0.0.0:0");
  EXPECT_EQ(JoinHostPorts("::1", one), "[::1]:53");
  EXPECT_EQ(JoinHostPorts("", {}), ":0");
}

}  // namespace
}  // namespace zentra::constant
