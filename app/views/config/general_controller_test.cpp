// The General page and the ports dialog: validation messages, what each row
// writes, and every field round-tripping through the preference file.
#include "app/views/config/general_controller.h"

#include "app/common/base/secret_store.h"
#include "app/engine_config/config_generator.h"
#include "app/views/application_setting/settings_file_fixture.h"

namespace app::views::config {
namespace {

using Answer = std::optional<bool>;

// Runs the page against the fixture's providers, with a scripted answer to the confirm question
// and a secret store in memory. The confirm callback reads answer when it is called, so a test can
// change it between dialogs, and asked counts the calls.
class GeneralTest : public testing::SettingsFileFixture {
 protected:
  // The initializer of secrets runs before this body, so there is a store to install.
  GeneralTest() { common::installSecretStore(secrets); }
  GeneralNotifiers notifiers() {
    return {providers.config.patchKorvoConfig, providers.config.appSetting, providers.config.networkSetting};
  }
  PortDialogState::Confirm confirm() {
    // The future is already finished when returned, which lets a test check the result right after
    // handleReset without running an event loop.
    return [this] {
      ++asked;
      return QtFuture::makeReadyFuture(answer);
    };
  }
  const models::KorvoConfig& korvo() const { return providers.config.patchKorvoConfig.value(); }
  /// The stored record read back from the file after the save.
  models::Config reread() {
    saved();
    return preferences.getConfig().value().value();
  }

  std::shared_ptr<common::MemorySecretStore> secrets = std::make_shared<common::MemorySecretStore>();
  Answer answer = true;
  int asked = 0;
};

TEST(GeneralValidationTest, Messages) {
  // The messages are compared word for word, so the English texts must be loaded first; this test
  // has no fixture.
  l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  const std::pair<const char*, const char*> keepAlive[] = {
      {"", "Interval cannot be empty"}, {"x", "Interval must be a number"}, {"1.5", "Interval must be a number"},
      {"0", ""}, {"-5", ""}, {"30", ""}};
  for (const auto& [text, want] : keepAlive) EXPECT_EQ(keepAliveError(text), want) << text;
  // The scheme check is strict: upper case and a leading space both fail.
  const std::pair<const char*, const char*> urls[] = {{"", "Test url cannot be empty"},
                                                      {"HTTPS://a", "Test url must be a url"},
                                                      {"a.test/x", "Test url must be a url"},
                                                      {" http://a", "Test url must be a url"},
                                                      {"ftp://a", ""},
                                                      {"http://127.0.0.1:9/t", ""}};
  for (const auto& [text, want] : urls) EXPECT_EQ(testUrlError(text), want) << text;
  // Both range ends are tried with their outer neighbours: 1023 and 49152 fail, 1024 and 49151
  // pass. In the last row " 7890 " equals the text once trimmed.
  const struct {
    const char* text;
    QStringList others;
    const char* want;
  } ports[] = {
      {"", {}, "Mixed Port cannot be empty"},
      {"78x", {}, "Mixed Port must be a number"},
      {"1023", {}, "Mixed Port must be between 1024 and 49151"},
      {"49152", {}, "Mixed Port must be between 1024 and 49151"},
      {"1024", {}, ""},
      {"49151", {"0", "0"}, ""},
      {"7890", {"0", " 7890 "}, "Please enter a different port"},
  };
  for (const auto& c : ports) EXPECT_EQ(portError(c.text, "Mixed Port", c.others), c.want) << c.text;
}

// The blocks share one record and run in order, each starting from what the ones before it wrote.
// The mixed port goes from 7890 to 7891 and port from 0 to 7892, and the last reset brings both
// back.
TEST_F(GeneralTest, PortsDialog) {
  // Opened with the defaults and submitted at once: 7890 and four zeros.
  {
    PortDialogState d(providers.config.patchKorvoConfig, confirm());
    EXPECT_EQ(d.texts(), (QStringList{"7890", "0", "0", "0", "0"}));
    EXPECT_TRUE(d.handleUpdate());
    EXPECT_EQ(korvo(), models::KorvoConfig{});
  }
  // Expanded with zeros: the port message under each further field, nothing written.
  {
    PortDialogState d(providers.config.patchKorvoConfig, confirm());
    // 7891 is valid, so the refusal below can come only from the further fields.
    d.setText(0, "7891");
    d.handleMore();
    EXPECT_FALSE(d.handleUpdate());
    const QStringList errors = d.errors();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "Port must be between 1024 and 49151");
    EXPECT_EQ(errors[4], "Tproxy Port must be between 1024 and 49151");
    EXPECT_EQ(korvo().mixedPort, 7890);
    // Collapsed, the hidden zeros are kept and the mixed port is written.
    d.handleMore();
    EXPECT_EQ(d.errors(), (QStringList{"", "", "", "", ""}));
    EXPECT_TRUE(d.handleUpdate());
    EXPECT_EQ(korvo().mixedPort, 7891);
  }
  // A mixed port equal to a hidden field is refused while collapsed.
  providers.config.patchKorvoConfig.updateState([](models::KorvoConfig c) -> std::optional<models::KorvoConfig> {
    // Set in the record before the dialog is built, since a dialog reads its texts once, in its
    // constructor.
    c.port = 7892;
    return c;
  });
  {
    PortDialogState d(providers.config.patchKorvoConfig, confirm());
    d.setText(0, "7892");
    EXPECT_FALSE(d.handleUpdate());
    EXPECT_EQ(d.errors()[0], "Please enter a different port");
  }
  // A hidden field that no longer holds an integer expands the dialog, and nothing is stored.
  {
    PortDialogState d(providers.config.patchKorvoConfig, confirm());
    d.handleMore();
    // Index 2 is the socks port, third in the dialog order.
    d.setText(2, "socks");
    d.handleMore();
    // The mixed port 7891 passes, so the loop over the hidden fields is reached, stops at "socks"
    // and expands the dialog.
    EXPECT_FALSE(d.handleUpdate());
    EXPECT_TRUE(d.expanded());
    EXPECT_EQ(d.errors()[2], "Socks Port must be a number");
    EXPECT_EQ(korvo().socksPort, 0);
  }
  // Reset: Cancel and a dismissal change nothing; Confirm writes the defaults and closes.
  for (Answer a : {Answer(false), Answer()}) {
    answer = a;
    PortDialogState d(providers.config.patchKorvoConfig, confirm());
    int closed = 0;
    QObject::connect(&d, &PortDialogState::closed, [&] { ++closed; });
    d.handleReset();
    EXPECT_EQ(closed, 0);
    // 7892 is left from the earlier block and differs from the default 0, so an unwanted reset
    // would show.
    EXPECT_EQ(korvo().port, 7892);
  }
  answer = true;
  PortDialogState d(providers.config.patchKorvoConfig, confirm());
  int closed = 0;
  QObject::connect(&d, &PortDialogState::closed, [&] { ++closed; });
  d.handleReset();
  EXPECT_EQ(closed, 1);
  // Twice in the loop and once here.
  EXPECT_EQ(asked, 3);
  // The whole record can be compared, as ports are the only fields this test changes.
  EXPECT_EQ(korvo(), models::KorvoConfig{});
}

// Changes go in through the controller and are checked in the record read back from the file, so
// both the setters and the stored form are covered.
TEST_F(GeneralTest, RowsWriteTheirFieldAndRoundTripThroughThePreferenceFile) {
  GeneralController c(notifiers(), confirm());
  const models::Config before = global.config;

  c.setUa(QString("korvo-sorrel/v2.4.2"));
  c.setUa(QVariant());  // dismissed: kept
  EXPECT_EQ(c.ua(), "korvo-sorrel/v2.4.2");
  c.setKeepAliveInterval(QString("-5"));
  c.setKeepAliveInterval(QString("x"));  // never stored
  c.setTestUrl(QString("ftp://a"));
  c.setHosts({QStringList{"a.test", "127.0.0.5, 127.0.0.6"}, QStringList{"b.test", "127.0.0.7"}});
  const QVariantMap switches = c.switches();
  // QVariantMap sorts its keys, so this is not the row order.
  EXPECT_EQ(switches.keys(), (QStringList{"allowLan", "appendSystemDns", "externalController", "findProcessMode",
                                          "geodataLoader", "ipv6", "tcpConcurrent", "unifiedDelay"}));
  // switches is a snapshot, so each row is flipped once from its starting value.
  for (const QString& field : switches.keys()) c.setSwitch(field, !switches[field].toBool());

  // Starting from a copy of the earlier config makes the comparisons also catch a field changed by
  // mistake.
  models::Config want = before;
  want.patchKorvoConfig.globalUa = "korvo-sorrel/v2.4.2";
  want.patchKorvoConfig.keepAliveInterval = -5;
  want.patchKorvoConfig.hosts = {{"a.test", "127.0.0.5, 127.0.0.6"}, {"b.test", "127.0.0.7"}};
  want.patchKorvoConfig.ipv6 = false;
  want.patchKorvoConfig.allowLan = true;
  want.patchKorvoConfig.unifiedDelay = false;
  want.patchKorvoConfig.findProcessMode = enums::FindProcessMode::off;
  want.patchKorvoConfig.tcpConcurrent = false;
  want.patchKorvoConfig.geodataLoader = enums::GeodataLoader::standard;
  want.patchKorvoConfig.externalController = enums::ExternalControllerStatus::open;
  want.networkProps.appendSystemDns = true;
  want.appSetting.testUrl = "ftp://a";
  const models::Config stored = reread();
  EXPECT_EQ(stored.patchKorvoConfig, want.patchKorvoConfig);
  EXPECT_EQ(stored.networkProps, want.networkProps);
  EXPECT_EQ(stored.appSetting, want.appSetting);
  // The open state is stored as a host and port text, not as the name of the enum member.
  EXPECT_EQ(storedConfig()["patchKorvoConfig"]["external-controller"], "127.0.0.1:9090");

  c.setUa(QString(""));  // "Default" writes none
  EXPECT_FALSE(reread().patchKorvoConfig.globalUa.has_value());
}

TEST_F(GeneralTest, TheSecretIsMadeOnceAndNeverStoredWithTheSettings) {
  GeneralController c(notifiers(), confirm());
  const QString secret = c.secret();
  EXPECT_EQ(secret.size(), 64);
  EXPECT_EQ(c.secret(), secret);
  EXPECT_EQ(secrets->entries().at(engine_config::kControllerSecretKey), secret.toStdString());
  c.setSwitch("externalController", true);
  saved();
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Searching the raw bytes would find the secret under whatever key it was written.
  EXPECT_FALSE(f.readAll().contains(secret.toUtf8()));
}

}  // namespace
}  // namespace app::views::config
