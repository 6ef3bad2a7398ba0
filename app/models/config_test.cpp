/*
 * Checks how the settings are read, written and copied, mostly through JSON snippets with an
 * expected outcome. Each test runs against its own in-memory secret store, which it can inspect or
 * make unreachable. The reading tests tell apart three outcomes: defaults for what is absent, a
 * fallback for broken theme or dashboard data, and failure for other wrong types. The later tests
 * cover the old key layout, the password's path through the store, and edits on a copy.
 */
#include "app/models/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QtCore/QtGlobal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/common/base/copy_with.h"
#include "app/common/base/secret_store.h"
#include "app/testing/json.h"

namespace app::models {
namespace {

using nlohmann::ordered_json;

using ::app::testing::J;

// A file that cannot be opened gives empty text, so a missing fixture shows up as a failed
// comparison and not as an exception.
std::string fixture(const char* name) {
  const auto path = std::filesystem::path(QUARN_TEST_SOURCE_DIR) / "testdata" / name;
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { common::installSecretStore(store_); }
  // GoogleTest builds a new fixture object for each test, so this store starts empty every time.
  // The test keeps its own pointer to look at what was saved.
  std::shared_ptr<common::MemorySecretStore> store_ = std::make_shared<common::MemorySecretStore>();
};

TEST_F(ConfigTest, EmptyObjectIsTheDefaultRecordAndWritesTheGoldenDocument) {
  auto c = Config::fromJson(J("{}"));
  ASSERT_TRUE(c) << c.error().toString();
  EXPECT_EQ(*c, Config{});
  // dump(2) ends without a line break, while the golden file ends with one. A new field or a
  // changed default needs a matching change in that file.
  EXPECT_EQ(c->toJson().dump(2) + "\n", fixture("config_default.json"));
  EXPECT_EQ(Config::fromJson(c->toJson()), c);
  // The seed is 4279858898, above the signed 32-bit limit, which is why colours are held in 64
  // bits.
  EXPECT_EQ(c->themeProps.primaryColor, 0xFF1976D2);
  EXPECT_FALSE(c->currentProfile());
  EXPECT_TRUE(c->toString().starts_with("Config(appSetting: AppSettingProps(locale: null, dashboardWidgets: "
                                        "[DashboardWidget.outboundMode, "));
}

// An absent or null key keeps its default, and a value of the wrong type fails the read. Fractions
// in whole-number fields are cut, not rounded: key 4.9 becomes 4.
TEST_F(ConfigTest, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
    // A plain function pointer is enough because the lambdas capture nothing; it is null where the
    // read must fail.
    void (*check)(const Config&);
  } cases[] = {
      {R"({"currentProfileId": "gone"})", true, [](const Config& c) { EXPECT_FALSE(c.currentProfile()); }},
      {R"({"profiles": null})", true, [](const Config& c) { EXPECT_TRUE(c.profiles.empty()); }},
      {R"({"profiles": [1]})", false, nullptr},
      {R"({"overrideDns": "true"})", false, nullptr},
      {R"({"themeProps": "dark"})", false, nullptr},
      {R"({"themeProps": {"primaryColors": [1, "red"]}, "overrideDns": true})", true,
       [](const Config& c) {
         // "red" spoils the whole theme, so the valid 1 before it is dropped too, but overrideDns
         // beside it is still read.
         EXPECT_EQ(c.themeProps, defaultThemeProps());
         EXPECT_TRUE(c.overrideDns);
       }},
      {R"({"themeProps": {"themeMode": "auto"}})", true,
       [](const Config& c) { EXPECT_EQ(c.themeProps, defaultThemeProps()); }},
      {R"({"themeProps": {"primaryColor": null}})", true,
       [](const Config& c) {
         // An explicit null clears the colour. This theme is valid, so the fallback with its seed
         // colour does not step in.
         EXPECT_FALSE(c.themeProps.primaryColor);
         EXPECT_EQ(c.themeProps.primaryColors, defaultThemeProps().primaryColors);
         // An empty value is written as a null key, not left out.
         EXPECT_EQ(c.toJson()["themeProps"]["primaryColor"], nullptr);
       }},
      {R"({"themeProps": {"primaryColor": 4279858898.7}})", true,
       [](const Config& c) { EXPECT_EQ(c.themeProps.primaryColor, 4279858898); }},
      {R"({"appSetting": {"dashboardWidgets": ["outboundMode", "clock"]}})", true,
       [](const Config& c) { EXPECT_EQ(c.appSetting.dashboardWidgets, defaultDashboardWidgets()); }},
      {R"({"appSetting": {"dashboardWidgets": [null]}})", true,
       [](const Config& c) { EXPECT_EQ(c.appSetting.dashboardWidgets, defaultDashboardWidgets()); }},
      {R"({"appSetting": {"dashboardWidgets": ["tunButton"]}})", true,
       [](const Config& c) { EXPECT_EQ(c.appSetting.dashboardWidgets.size(), 1u); }},
      {R"({"appSetting": {"dashboardWidgets": "tunButton"}})", false, nullptr},
      {R"({"appSetting": {"recoveryStrategy": "restore"}})", false, nullptr},
      {R"({"appSetting": []})", false, nullptr},
      {R"({"windowProps": {"width": 1024}})", true,
       [](const Config& c) {
         EXPECT_EQ(c.windowProps.width, 1024);
         EXPECT_EQ(c.windowProps.height, 600);
         EXPECT_FALSE(c.windowProps.top);
       }},
      {R"({"scriptProps": {"scripts": [{"id": "1", "content": "x"}]}})", false, nullptr},
      {R"({"scriptProps": {"currentId": "2", "scripts": [{"id": "1", "label": "l", "content": "x"}]}})", true,
       [](const Config& c) { EXPECT_EQ(c.scriptProps.currentScript(), nullptr); }},
      {R"({"hotKeyActions": [{"action": "tun", "modifiers": ["alt", "alt", "shift"]}]})", true,
       [](const Config& c) {
         const auto& h = c.hotKeyActions.at(0);
         EXPECT_FALSE(h.key);
         // The repeated alt is stored once, and set equality ignores order. The JSON below keeps
         // the order of first appearance, alt before shift.
         EXPECT_EQ(h.modifiers, (common::OrderedSet<enums::KeyboardModifier>{enums::KeyboardModifier::shift,
                                                                              enums::KeyboardModifier::alt}));
         EXPECT_EQ(h.toJson().dump(), R"({"action":"tun","key":null,"modifiers":["alt","shift"]})");
       }},
      {R"({"hotKeyActions": [{"modifiers": []}]})", false, nullptr},
      {R"({"patchKorvoConfig": {"mixed-port": "7890"}})", false, nullptr},
      {R"({"dav": {"uri": "https://dav.example"}})", false, nullptr},
      {R"({"hotKeyActions": [{"action": "view", "key": 4.9, "modifiers": ["meta"]}]})", true,
       [](const Config& c) { EXPECT_EQ(c.hotKeyActions.at(0).key, 4); }},
      {R"({"hotKeyActions": [{"action": "view", "modifiers": ["Meta"]}]})", false, nullptr},
      {R"({"networkProps": {"bypassDomain": ["localhost", 1]}})", false, nullptr},
      {R"({"networkProps": {"routeMode": "bypassPrivate"}})", true,
       [](const Config& c) {
         EXPECT_EQ(c.networkProps.routeMode, enums::RouteMode::bypassPrivate);
         // Giving routeMode alone leaves the seventeen default hosts in place.
         EXPECT_EQ(c.networkProps.bypassDomain.size(), 17u);
       }},
      {R"({"proxiesStyle": {"iconMap": {"G": 1}}})", false, nullptr},
      {R"({"proxiesStyle": {"layout": "tight", "cardType": "min"}})", true,
       [](const Config& c) {
         EXPECT_EQ(c.proxiesStyle.layout, enums::ProxiesLayout::tight);
         EXPECT_EQ(c.proxiesStyle.type, enums::ProxiesType::tab);
       }},
      {R"({"vpnProps": {"accessControl": {"mode": "acceptSelected", "sort": "time"}}})", true,
       [](const Config& c) {
         EXPECT_EQ(c.vpnProps.accessControl.mode, enums::AccessControlMode::acceptSelected);
         // Defaults fill in at each level: the inner record lacks this key, and the outer one
         // lacks "enable".
         EXPECT_TRUE(c.vpnProps.accessControl.isFilterSystemApp);
         EXPECT_TRUE(c.vpnProps.enable);
       }},
      {R"({"vpnProps": {"accessControl": {"mode": "accept"}}})", false, nullptr},
      {R"({"themeProps": {"textScale": 2, "pureBlack": true}})", true,
       [](const Config& c) { EXPECT_EQ(c.themeProps, defaultThemeProps()); }},
      {R"({"themeProps": {"themeMode": "dark"}})", true,
       [](const Config& c) {
         // A theme that is present but has no primaryColor starts from the member defaults, where
         // the colour is empty. Only an absent or broken theme gets the seed colour.
         EXPECT_FALSE(c.themeProps.primaryColor);
         EXPECT_EQ(c.themeProps.themeMode, enums::ThemeMode::dark);
       }},
      {R"({"windowProps": {"width": "wide"}})", false, nullptr},
      {R"({"unknownKey": 1, "accessControl": {"enable": true}})", true,
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
  };
  for (const auto& c : cases) {
    // This is the strict reader, without the move of old keys, so the top-level "accessControl" of
    // the last case is ignored like any unknown key.
    auto r = Config::fromJson(J(c.json));
    // ASSERT ends the test at the first wrong outcome, so the message names the JSON that caused
    // it.
    ASSERT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : ": " + r.error().toString());
    if (r && c.check) c.check(*r);
  }
}

// The supported texts are listed in a fixed order, so adding or renaming an enumerator changes
// these messages. Null gets its own wording, and a number is quoted like a text: `1`.
TEST_F(ConfigTest, EnumerationFailuresNameTheValueAndTheSupportedTexts) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"hotKeyActions": [{"action": null}]})", "A value must be provided. Supported values: start, view, mode, proxy, tun"},
      {R"({"hotKeyActions": [{"action": "stop"}]})", "`stop` is not one of the supported values: start, view, mode, proxy, tun"},
      {R"({"appSetting": {"recoveryStrategy": "restore"}})",
       "`restore` is not one of the supported values: compatible, override"},
      {R"({"proxiesStyle": {"sortType": 1}})", "`1` is not one of the supported values: none, delay, name"},
  };
  for (const auto& c : cases) {
    auto r = Config::fromJson(J(c.json));
    ASSERT_FALSE(r) << c.json;
    // Only part of the text is matched, which leaves room for other details around the message.
    EXPECT_NE(r.error().toString().find(c.message), std::string::npos) << c.json << ": " << r.error().toString();
  }
}

TEST_F(ConfigTest, CompatibleReaderMovesLegacyAccessControl) {
  auto c = Config::compatibleFromJson(J(
      R"({"accessControl": {"mode": "acceptSelected", "acceptList": ["app.one"]}, "isAccessControl": true, "vpnProps": {"ipv6": false}})"));
  ASSERT_TRUE(c) << c.error().toString();
  EXPECT_FALSE(c->vpnProps.ipv6);
  // The old block has no "enable" of its own; the true comes from "isAccessControl".
  EXPECT_TRUE(c->vpnProps.accessControl.enable);
  EXPECT_EQ(c->vpnProps.accessControl.mode, enums::AccessControlMode::acceptSelected);
  EXPECT_EQ(c->vpnProps.accessControl.acceptList, std::vector<std::string>{"app.one"});
  EXPECT_FALSE(c->toJson().contains("accessControl"));

  auto noVpn = Config::compatibleFromJson(J(R"({"accessControl": {"enable": true}, "isAccessControl": true})"));
  ASSERT_TRUE(noVpn);
  // Without a "vpnProps" object there is nowhere to move the block, so it is dropped and access
  // control stays off although the old data had it on.
  EXPECT_EQ(noVpn->vpnProps, VpnProps{});

  auto absentFlag = Config::compatibleFromJson(J(R"({"accessControl": {"enable": true}, "vpnProps": {}})"));
  ASSERT_TRUE(absentFlag);
  // The missing "isAccessControl" overrides the block's own true with null, which reads as false.
  EXPECT_FALSE(absentFlag->vpnProps.accessControl.enable);

  auto text = Config::compatibleFromJson(J(R"({"accessControl": "on", "vpnProps": {}})"));
  ASSERT_TRUE(text);
  // Old data of the wrong type is skipped instead of failing the read.
  EXPECT_EQ(text->vpnProps, VpnProps{});
}

TEST_F(ConfigTest, DavPasswordLivesInTheSecretStore) {
  // A password inside the JSON is the older form, which is still accepted.
  auto c = Config::fromJson(J(R"({"dav": {"uri": "https://dav.example", "user": "me", "password": "pw"}})"));
  ASSERT_TRUE(c) << c.error().toString();
  EXPECT_EQ(c->dav->fileName, "backup.zip");
  EXPECT_EQ(c->dav->password, "pw");
  EXPECT_EQ(c->dav->toString(), "DAV(uri: https://dav.example, user: me, fileName: backup.zip)");

  const auto stored = c->toStoredJson();
  EXPECT_EQ(stored["dav"].dump(), R"({"uri":"https://dav.example","user":"me","fileName":"backup.zip"})");
  EXPECT_EQ(store_->entries().at(DAV::kPasswordKey), "pw");

  auto back = Config::compatibleFromJson(stored);
  ASSERT_TRUE(back);
  // The stored JSON has no password and == compares it, so equality here proves that it came back
  // from the store.
  EXPECT_EQ(*back, *c);

  // Without a DAV record the stored password is removed.
  EXPECT_EQ(Config{}.toStoredJson()["dav"], nullptr);
  EXPECT_TRUE(store_->entries().empty());
}

// With the store failing, the vault must still hold the password for this run, and the JSON must
// not carry it as a way out.
TEST_F(ConfigTest, DavPasswordStaysInMemoryWhenTheStoreIsUnreachable) {
  // Silences Qt messages while the store is failing; the former handler is put back at the end.
  auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  store_->setReachable(false);
  Config c;
  c.dav = DAV{"https://dav.example", "me", "pw", "backup.zip"};
  const auto stored = c.toStoredJson();
  // The whole text is searched, not only "dav", so the password may not turn up under another key.
  EXPECT_EQ(stored.dump().find("pw"), std::string::npos);
  auto back = Config::fromJson(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dav->password, "pw");
  qInstallMessageHandler(previous);
}

TEST_F(ConfigTest, CopyWithChangesOnlyTheNamedFields) {
  const Config base;
  const auto changed = common::copyWith(base, [](Config& c) {
    c.patchKorvoConfig.tun.enable = true;
    c.themeProps.textScale.scale = 1.2;
    // Editing through a function lets a field be cleared, which is different from leaving it
    // unchanged.
    c.themeProps.primaryColor = std::nullopt;
  });
  EXPECT_TRUE(changed.patchKorvoConfig.tun.enable);
  // A neighbour of the edited tun.enable, to show that nested records are changed in place and not
  // reset to defaults.
  EXPECT_EQ(changed.patchKorvoConfig.tun.device, base.patchKorvoConfig.tun.device);
  EXPECT_FALSE(changed.themeProps.primaryColor);
  EXPECT_EQ(changed.themeProps.primaryColors, base.themeProps.primaryColors);
  EXPECT_NE(changed, base);
  // The cleared colour must survive the round trip: it is written as null and read back as empty,
  // not as the default seed.
  EXPECT_EQ(Config::fromJson(changed.toJson()), changed);
}

}  // namespace
}  // namespace app::models
