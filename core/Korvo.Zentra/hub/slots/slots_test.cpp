/*
 * These tests check that an empty slot writes its name to the call journal and returns an empty
 * value, and that a filled one calls its function and journals nothing.
 */
#include "hub/slots/slots.h"

#include <gtest/gtest.h>

namespace zentra::hub::slots {
namespace {

TEST(Slots, EmptySlotRecordsAndReturnsEmpty) {
  Services s;
  // The journal is shared by the whole process, so each test first drops what earlier calls left
  // in it.
  CallJournal().Take();
  s.SetTunnelStatus(TunnelStatus::Inner);
  EXPECT_TRUE(s.ProxiesWithProviders().empty());
  EXPECT_TRUE(s.AddCertificate("x").has_value());
  EXPECT_EQ(s.CloseConnection("id"), std::nullopt);
  EXPECT_EQ(CallJournal().Take(),
            (std::vector<std::string>{"tunnel.SetStatus", "tunnel.ProxiesWithProviders", "ca.AddCertificate",
                                      "statistic.Close"}));
  EXPECT_TRUE(CallJournal().Take().empty());
}

TEST(Slots, FilledSlotServesAndCanBeEmptiedAgain) {
  Services s;
  CallJournal().Take();
  std::string got;
  s.SetInterfaceName.Fill([&](const std::string& name) { got = name; });
  s.SetInterfaceName("en0");
  EXPECT_EQ(got, "en0");
  EXPECT_TRUE(CallJournal().Take().empty());
  s.SetInterfaceName.Fill(nullptr);
  s.SetInterfaceName("en1");
  EXPECT_EQ(got, "en0");
  EXPECT_EQ(CallJournal().Take(), std::vector<std::string>{"dialer.OutboundInterfaceName"});
}

TEST(Slots, JournalKeepsTheNewestEntries) {
  CallJournal().Take();
  // Three entries more than fit push out "0", "1" and "2", which leaves "3" as the oldest.
  for (std::size_t i = 0; i < Journal::kCap + 3; ++i) CallJournal().Record(std::to_string(i));
  auto all = CallJournal().Take();
  ASSERT_EQ(all.size(), Journal::kCap);
  EXPECT_EQ(all.front(), "3");
}

}  // namespace
}  // namespace zentra::hub::slots
