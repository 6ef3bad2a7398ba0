/*
 * Tests the line parsing and the host merging as plain functions, then the whole switch over hooks
 * backed by a fixture's fields. Those fields play the settings store, the engine and the dialogs,
 * so a test changes a field, turns the switch, lets the event loop settle and reads the fields
 * back. What was stored lives in the fixture and not in the CampusNetwork object, which is how a
 * second object can undo what a first one did.
 */
#include "app/home/campus_network.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"
#include "app/testing/event_loop.h"

namespace app::home {
namespace {

TEST(CampusHostsTest, TakesOnlyAnAddressAndAHostName) {
  // IPv4 and IPv6 both pass, and a name needs no dot. The refusals cover the number of parts, the
  // order, an address out of range and characters that a label may not hold.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.1 campus.example.test", true}, {"fd00::1 lib.example.test", true},
      {"10.0.0.1 Portal", true},              {"10.0.0.1  campus.example.test", false},
      {"10.0.0.1 a b", false},                {"campus.example.test", false},
      {"", false},                            {"campus 10.0.0.1", false},
      {"10.0.0.1 -bad.example.test", false},  {"10.0.0.1 ../../etc", false},
      {"999.1.1.1 x.example.test", false},    {"10.0.0.1 *.example.test", false},
  };
  for (const auto& [line, taken] : cases) EXPECT_EQ(campusLine(line).has_value(), taken) << line;
}

TEST(CampusHostsTest, AddsReplacesAndPutsTheUsersEntriesBack) {
  models::StringMap mine;
  // One entry that a campus line will replace; the next one is touched by no line and must come
  // through unchanged.
  mine.set("lib.example.test", "192.168.0.9");
  mine.set("nas.home.test", "192.168.0.2");
  // Four lines leave two records: the third repeats the first's domain, and the last has three
  // parts and is skipped.
  const auto [hosts, record] = withCampusHosts(mine, {"10.0.0.1 campus.example.test", "10.0.0.2 lib.example.test",
                                                      "10.0.0.3 campus.example.test", "one two three"});
  EXPECT_EQ(*hosts.find("campus.example.test"), "10.0.0.3");  // the later line wins
  EXPECT_EQ(*hosts.find("lib.example.test"), "10.0.0.2");
  EXPECT_EQ(record, (std::vector<CampusEntry>{{"campus.example.test", "10.0.0.3", std::nullopt},
                                              {"lib.example.test", "10.0.0.2", "192.168.0.9"}}));
  // The round trip covers both kinds of entry, with a previous address and without.
  EXPECT_EQ(campusRecordFrom(campusRecordJson(record)), record);
  EXPECT_TRUE(campusRecordFrom("not json").empty());
  EXPECT_EQ(withoutCampusHosts(hosts, record), mine);
}

// Each hook reads or writes a field when it is called, so a test can change `campus_`, `confirm_`
// or `restartFails_` after a CampusNetwork was built. Replacing a hook itself needs a new object,
// as the constructor takes the hooks by value.
class CampusNetworkTest : public ::testing::Test {
 protected:
  CampusNetworkTest() {
    // The expected messages and progress texts are the English ones.
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
    overlay_.dns.useHosts = false;
    overlay_.hosts.set("lib.example.test", "192.168.0.9");
    h_.fetchCampusHosts = [this] { return QtFuture::makeReadyFuture(campus_); };
    h_.overlay = [this] { return overlay_; };
    h_.setOverlay = [this](const models::KorvoConfig& c) { overlay_ = c; };
    h_.setOverrideDns = [this](bool on) { overrideDns_ = on; };
    h_.loadRecord = [this] { return record_; };
    h_.saveRecord = [this](const std::string& r) { record_ = r; };
    h_.pushKorvoConfig = [this] { ++pushes_; };
    h_.restartCore = [this] {
      // Counted before the outcome is chosen, so a failing restart counts too.
      ++restarts_;
      return restartFails_ ? QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error("engine gone")))
                           : QtFuture::makeReadyFuture();
    };
    h_.confirm = [this] { return QtFuture::makeReadyFuture(confirm_); };
    h_.message = [this](const std::string& title, const std::string& text) { messages_.push_back(title + " | " + text); };
    // Stands for a card on screen, so no test has to call cardShown().
    h_.shown = [] { return true; };
  }
  common::TestApplication qt_;
  CampusHooks h_;
  models::KorvoConfig overlay_;
  std::optional<std::vector<std::string>> campus_ = std::vector<std::string>{"10.0.0.1 campus.example.test", "10.0.0.2 lib.example.test"};
  bool overrideDns_ = false, confirm_ = true, restartFails_ = false;
  std::string record_;
  int pushes_ = 0, restarts_ = 0;
  std::vector<std::string> messages_;
};

TEST_F(CampusNetworkTest, EnablingThenDisablingRestartsTheEngineEachTime) {
  CampusNetwork campus(h_);
  std::vector<QString> progress;
  QObject::connect(&campus, &CampusNetwork::progressChanged, [&] { progress.push_back(campus.progress()); });
  campus.toggle(true);
  app::testing::settle();
  EXPECT_TRUE(overlay_.dns.useHosts);
  EXPECT_TRUE(overrideDns_);
  EXPECT_EQ(*overlay_.hosts.find("campus.example.test"), "10.0.0.1");
  EXPECT_EQ(*overlay_.hosts.find("lib.example.test"), "10.0.0.2");
  EXPECT_EQ(pushes_, 1);
  EXPECT_EQ(restarts_, 1);
  // With no closeDelay hook a dialog closes at once, so an empty text follows each of the two
  // progress texts.
  EXPECT_EQ(progress, (std::vector<QString>{"Enabling campus network mode...", "", "Campus network mode launched", ""}));
  EXPECT_EQ(messages_, std::vector<std::string>{"Campus network mode enabled and effective | Campus network mode enabled and effective"});

  // After a restart of the app the record is still there.
  CampusNetwork again(h_);
  progress.clear();
  messages_.clear();
  again.toggle(false);
  app::testing::settle();
  EXPECT_FALSE(overlay_.dns.useHosts);
  EXPECT_FALSE(overrideDns_);
  // The two ways of undoing: the domain that enabling added is gone, while the replaced one has
  // the user's address again.
  EXPECT_EQ(overlay_.hosts.find("campus.example.test"), nullptr);
  EXPECT_EQ(*overlay_.hosts.find("lib.example.test"), "192.168.0.9");
  EXPECT_EQ(restarts_, 2);
  EXPECT_EQ(messages_, std::vector<std::string>{"Campus network mode disabled and effective | Campus network mode disabled and effective"});
}

TEST_F(CampusNetworkTest, CancelNoConfigurationAndFailures) {
  // Compared below to show that neither a refusal nor missing campus lines altered the overlay.
  const models::KorvoConfig before = overlay_;
  {
    confirm_ = false;
    CampusNetwork campus(h_);
    campus.toggle(true);
    app::testing::settle();
    EXPECT_EQ(overlay_, before);
    EXPECT_EQ(restarts_, 0);
    EXPECT_TRUE(messages_.empty());
  }
  confirm_ = true;
  // First no configuration at all, then one without campus lines; both must give the same message
  // and no restart.
  for (auto lines : {std::optional<std::vector<std::string>>(), std::optional(std::vector<std::string>{})}) {
    campus_ = lines;
    messages_.clear();
    CampusNetwork campus(h_);
    campus.toggle(true);
    app::testing::settle();
    EXPECT_EQ(overlay_, before);
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(messages_, std::vector<std::string>{"Campus network configuration not found, please contact administrator | "
                                                  "Campus network configuration not found, please contact administrator"});
  }
  campus_ = std::vector<std::string>{"10.0.0.1 campus.example.test"};
  restartFails_ = true;
  messages_.clear();
  CampusNetwork campus(h_);
  campus.toggle(true);
  app::testing::settle();
  EXPECT_TRUE(overrideDns_);  // what was changed stays
  EXPECT_EQ(campus.progress(), "");
  // The engine's own error text follows the translated message after a colon.
  EXPECT_EQ(messages_, std::vector<std::string>{"Failed to enable campus network | Failed to enable campus network: engine gone"});
  // The card gone: no dialog, but the settings change and the engine restarts.
  h_.shown = [] { return false; };
  // The new `shown` reaches only the object built next; `campus` above keeps its copy.
  restartFails_ = false;
  messages_.clear();
  CampusNetwork hidden(h_);
  (void)hidden.disable();
  app::testing::settle();
  EXPECT_FALSE(overrideDns_);
  // The failed restart above and this one; the cancelled and the empty runs added none.
  EXPECT_EQ(restarts_, 2);
  EXPECT_TRUE(messages_.empty());
}

}  // namespace
}  // namespace app::home
