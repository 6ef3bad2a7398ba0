/*
 * Runs the settings notifiers together with the saver on a virtual clock and an in-memory store. A
 * change made through `p_.config` lands in `global_.config`, the saver waits on the debouncer, and
 * the store counts what is finally written. The tests cover unique profile labels, the merging of
 * quick changes into one save, and map order as part of a value.
 */
#include "app/providers/config.h"

#include <gtest/gtest.h>

#include "app/common/base/secret_store.h"
#include "app/common/function.h"
#include "app/common/preferences.h"
#include "app/common/test_application.h"
#include "app/providers/preferences_saver.h"
#include "app/providers/providers.h"
#include "app/testing/event_loop.h"

namespace app::providers {
namespace {

using namespace std::chrono_literals;

// Counts the writes of "config".
class CountingStore final : public common::PreferenceStore {
 public:
  std::optional<common::PreferenceValue> get(const std::string& key) const override { return inner.get(key); }
  common::PreferenceWrite set(const std::string& key, common::PreferenceValue value) override {
    // Counted before the inner store answers, so this is the number of attempts; writes of other
    // keys pass through uncounted.
    if (key == common::Preferences::kConfig) ++configWrites;
    return inner.set(key, std::move(value));
  }
  common::PreferenceWrite remove(const std::string& key) override { return inner.remove(key); }
  common::PreferenceWrite clear() override { return inner.clear(); }
  common::MemoryPreferenceStore inner;
  int configWrites = 0;
};

// The members are built in the order they are declared, and later ones take references to earlier
// ones: the debouncer needs the clock, the saver needs the providers, the state, the debouncer and
// the preferences. Reordering them would hand out references to objects not yet built.
class SettingsNotifiersTest : public ::testing::Test {
 protected:
  SettingsNotifiersTest()
      : global_(state::Services{}),
        store_(std::make_shared<CountingStore>()),
        preferences_(store_),
        debouncer_(clock_),
        p_(global_),
        saver_(p_.state, global_, debouncer_, preferences_) {
    common::installSecretStore(std::make_shared<common::MemorySecretStore>());
  }

  models::Profile profile(std::string id, std::optional<std::string> label) {
    models::Profile p;
    p.id = std::move(id);
    p.label = std::move(label);
    return p;
  }
  // Reads the global state rather than the notifier, so each comparison also proves that the
  // change was mirrored into `config`.
  std::vector<std::optional<std::string>> labels() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& p : global_.config.profiles) out.push_back(p.label);
    return out;
  }

  common::TestApplication qt_;
  state::GlobalState global_;
  std::shared_ptr<CountingStore> store_;
  common::Preferences preferences_;
  common::ManualScheduler clock_;
  common::Debouncer debouncer_;
  AppProviders p_;
  PreferencesSaver saver_;
};

// The third "Home" goes through two clashes: "Home" belongs to profile 1 and "Home(1)" to profile
// 2, so it ends as "Home(2)".
TEST_F(SettingsNotifiersTest, ProfilesAreStoredUnderUniqueLabels) {
  auto& profiles = p_.config.profiles;
  profiles.setProfile(profile("1", "Home"));
  profiles.setProfile(profile("2", "Home"));
  profiles.setProfile(profile("3", "Home"));
  EXPECT_EQ(labels(), (std::vector<std::optional<std::string>>{"Home", "Home(1)", "Home(2)"}));

  // Stored again under its own label: same label, same place.
  profiles.setProfile(profile("2", "Home(1)"));
  EXPECT_EQ(labels(), (std::vector<std::optional<std::string>>{"Home", "Home(1)", "Home(2)"}));

  // A null label that another profile carries as its label takes the id with a counter.
  profiles.setProfile(profile("x", "id7"));
  profiles.setProfile(profile("id7", std::nullopt));
  EXPECT_EQ(global_.config.profiles.back().label, "id7(1)");
  profiles.setProfile(profile("id8", std::nullopt));
  // No label equals "id8", so the null label is kept and not replaced by the id.
  EXPECT_EQ(global_.config.profiles.back().label, std::nullopt);

  int told = 0;
  QObject::connect(&profiles, &common::StateNode::changed, [&] { ++told; });
  profiles.deleteProfileById("nobody");
  EXPECT_EQ(told, 1);  // a new list, same profiles
  // Profiles 1, 2, 3, x, id7 and id8 are all still there.
  EXPECT_EQ(global_.config.profiles.size(), 6u);
  profiles.deleteProfileById("2");
  EXPECT_EQ(global_.config.profiles.size(), 5u);
}

// The changes come at 0, 200 and 400 ms, and each restarts the 600 ms wait. At 999 ms nothing is
// written yet; at 1000 ms one write carries all three.
TEST_F(SettingsNotifiersTest, ABurstOfChangesIsSavedOnce) {
  p_.config.overrideDns.setValue(true);
  testing::advance(clock_, 200ms);
  p_.config.appSetting.updateState([](models::AppSettingProps s) {
    s.autoLaunch = true;
    return s;
  });
  testing::advance(clock_, 200ms);
  p_.config.networkSetting.updateState([](models::NetworkProps n) {
    n.systemProxy = false;
    return n;
  });
  testing::advance(clock_, 599ms);
  EXPECT_EQ(store_->configWrites, 0);
  testing::advance(clock_, 1ms);
  EXPECT_EQ(store_->configWrites, 1);
  // Read back through the preferences, so the three changes are checked in their stored form and
  // not just in memory.
  const auto saved = preferences_.getConfig().value().value();
  EXPECT_TRUE(saved.overrideDns);
  EXPECT_TRUE(saved.appSetting.autoLaunch);
  EXPECT_FALSE(saved.networkProps.systemProxy);

  // Equal values and an overlay change that yields none start no save.
  p_.config.overrideDns.setValue(true);
  p_.config.patchKorvoConfig.updateState([](const models::KorvoConfig&) { return std::optional<models::KorvoConfig>(); });
  testing::advance(clock_, 2000ms);
  // 2000 ms is well past the 600 ms wait, so a save started by either call would have shown up
  // here.
  EXPECT_EQ(store_->configWrites, 1);
}

// Map entries keep their order, and two maps with the same entries in another order count as
// different values. The override of DNS is switched on first because the DNS part of the overlay
// is what the last steps expect to trigger a new apply.
TEST_F(SettingsNotifiersTest, AReorderedMapIsAChangeThatIsSavedAndReapplies) {
  p_.config.overrideDns.setValue(true);
  p_.config.patchKorvoConfig.updateState([](models::KorvoConfig c) -> std::optional<models::KorvoConfig> {
    c.hosts = {{"a.test", "127.0.0.5"}, {"b.test", "127.0.0.6"}};
    c.dns.nameserverPolicy = {{"+.one.test", "127.0.0.1"}, {"+.two.test", "127.0.0.2"}};
    return c;
  });
  testing::advance(clock_, 600ms);
  // The setup is saved before the counters are connected, so they start from a settled state and
  // count the reorderings alone.
  ASSERT_EQ(store_->configWrites, 1);

  int overlay = 0, reapply = 0;
  QObject::connect(&p_.config.patchKorvoConfig, &common::StateNode::changed, [&] { ++overlay; });
  QObject::connect(&p_.state.needSetup, &common::StateNode::changed, [&] { ++reapply; });
  // Joins the keys in iteration order with a space after each, so a plain string comparison
  // reveals the order.
  auto keys = [](const models::StringMap& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k + " ";
    return out;
  };
  // The same entries again, each map in the other order.
  p_.config.patchKorvoConfig.updateState([](models::KorvoConfig c) -> std::optional<models::KorvoConfig> {
    c.hosts = {{"b.test", "127.0.0.6"}, {"a.test", "127.0.0.5"}};
    return c;
  });
  EXPECT_EQ(overlay, 1);
  EXPECT_EQ(reapply, 0) << "the hosts wait for the next apply";
  p_.config.patchKorvoConfig.updateState([](models::KorvoConfig c) -> std::optional<models::KorvoConfig> {
    c.dns.nameserverPolicy = {{"+.two.test", "127.0.0.2"}, {"+.one.test", "127.0.0.1"}};
    return c;
  });
  EXPECT_EQ(overlay, 2);
  EXPECT_EQ(reapply, 1) << "the overriding DNS section is re-applied";
  testing::advance(clock_, 600ms);
  // Both reorderings fall within one wait, so they add a single write to the one from the setup.
  EXPECT_EQ(store_->configWrites, 2);
  const auto saved = preferences_.getConfig().value().value();
  // The order must survive being written and read back, not just live in memory.
  EXPECT_EQ(keys(saved.patchKorvoConfig.hosts), "b.test a.test ");
  EXPECT_EQ(keys(saved.patchKorvoConfig.dns.nameserverPolicy), "+.two.test +.one.test ");

  // The same order once more is no change.
  p_.config.patchKorvoConfig.updateState([](models::KorvoConfig c) -> std::optional<models::KorvoConfig> { return c; });
  EXPECT_EQ(overlay, 2);
}

}  // namespace
}  // namespace app::providers
