// The developer page over a real preference file: the switches and the log
// level round-trip, the log-list test fills a bounded list, and Clear Data
// acts only on Confirm and reports both outcomes.
#include "app/views/developer/developer_controller.h"

#include <QPromise>
#include <QSignalSpy>

#include <stdexcept>

#include "app/common/base/secret_store.h"
#include "app/views/application_setting/settings_file_fixture.h"

namespace app::views::developer {
namespace {

// Builds the controller over the fixture's providers with recording hooks: toasts and snacks
// collect what would be shown, clears counts the calls, and refuse and held decide how a clear
// ends. The hooks capture the fixture, so it must outlive the controllers made from it.
class DeveloperTest : public testing::SettingsFileFixture {
 protected:
  // A new store for each test keeps entries from carrying over between tests.
  void SetUp() override { common::installSecretStore(std::make_shared<common::MemorySecretStore>()); }
  DeveloperHooks hooks() {
    DeveloperHooks h;
    h.notify = [this](const QString& t) { toasts << t; };
    h.snackBar = [this](const QString& t, bool error) { snacks.push_back({t, error}); };
    h.clear = [this] {
      // Counted before the outcome is chosen, so refused and unfinished clears count as well.
      ++clears;
      // A held promise takes precedence over refuse; the last part of the clear test relies on
      // this, as refuse is still true there.
      if (held) return held->future();
      return refuse ? QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error("disk full")))
                    : QtFuture::makeReadyFuture();
    };
    return h;
  }
  std::unique_ptr<DeveloperController> make() {
    return std::make_unique<DeveloperController>(providers.config.appSetting, providers.config.patchKorvoConfig,
                                                 providers.app.logs, hooks());
  }

  QStringList toasts;
  std::vector<std::pair<QString, bool>> snacks;
  int clears = 0;
  bool refuse = false;
  std::shared_ptr<QPromise<void>> held;  // a clear still running
};

TEST_F(DeveloperTest, SwitchesAndLogLevelRoundTripThroughThePreferenceFile) {
  auto c = make();
  EXPECT_EQ(c->logLevels(), (QStringList{"debug", "info", "warning", "error", "silent"}));
  EXPECT_EQ(c->logLevel(), "error");
  c->setDeveloperMode(true);
  c->setOpenLogs(true);
  c->chooseLogLevel(QString("debug"));
  c->chooseLogLevel(QVariant());  // dismissed
  EXPECT_EQ(c->logLevel(), "debug");
  saved();
  const models::Config stored = preferences.getConfig().value().value();
  EXPECT_TRUE(stored.appSetting.developerMode);
  EXPECT_TRUE(stored.appSetting.openLogs);
  EXPECT_EQ(stored.patchKorvoConfig.logLevel, enums::LogLevel::debug);
  // The same level again leaves the record equal: nothing changes, so nothing is pushed.
  QSignalSpy korvo(&providers.config.patchKorvoConfig, &common::StateNode::changed);
  c->chooseLogLevel(QString("debug"));
  EXPECT_EQ(korvo.count(), 0);
  c->setDeveloperMode(false);
  EXPECT_FALSE(c->developerMode());
}

TEST_F(DeveloperTest, LogsTestKeepsTheLastLinesOfABoundedList) {
  auto c = make();
  for (std::size_t capacity : {1000u, 500u}) {
    providers.app.logs.setValue(std::make_shared<common::FixedList<models::Log>>(capacity));
    c->logsTest();
    const auto items = providers.app.logs.value()->items();
    ASSERT_EQ(items.size(), capacity);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // payload begins with this index.
    EXPECT_EQ(items.front().payload.rfind("[" + std::to_string(1000 - capacity) + "]", 0), 0u);
    EXPECT_EQ(items.back().payload.rfind("[999]", 0), 0u);
    for (const models::Log& l : items) {
      // Counts code points, not bytes. The prefix takes 3 ("[0]") to 5 ("[999]"), so the bounds
      // leave 20 to 200 for the random text.
      const auto length = QString::fromStdString(l.payload).toUcs4().size();
      EXPECT_GE(length, 23);
      EXPECT_LE(length, 205);
      EXPECT_EQ(l.logLevel, enums::LogLevel::info);
      EXPECT_EQ(l.dateTime.size(), 19u);
    }
  }
}

TEST_F(DeveloperTest, MessageAndCrashTests) {
  auto c = make();
  const models::Config before = global.config;
  for (int i = 0; i < 3; ++i) c->crashTest();
  EXPECT_EQ(global.config, before);
  // Checked before messageTest, so the single toast expected below cannot have come from
  // crashTest.
  EXPECT_TRUE(toasts.isEmpty());
  c->messageTest();
  EXPECT_EQ(toasts, QStringList{"This is a message."});
}

TEST_F(DeveloperTest, ClearDataOnlyOnConfirmWithBothOutcomes) {
  auto c = make();
  for (const QVariant& answer : {QVariant(false), QVariant()}) c->clearData(answer);  // Cancel, dismissed
  // Lets pending work run first, so a clear started by mistake would show in the checks below.
  testing::settle();
  EXPECT_EQ(clears, 0);
  EXPECT_TRUE(snacks.empty());
  c->clearData(true);
  testing::settle();
  ASSERT_EQ(snacks.size(), 1u);
  EXPECT_EQ(snacks[0], (std::pair<QString, bool>{"缓存清理成功", false}));
  refuse = true;
  c->clearData(true);
  testing::settle();
  ASSERT_EQ(snacks.size(), 2u);
  // The text after the prefix is the what() of the exception in the failed future.
  EXPECT_EQ(snacks[1], (std::pair<QString, bool>{"清理失败: disk full", true}));
  // A page gone before the clear ends shows nothing; the clear runs to its end.
  held = std::make_shared<QPromise<void>>();
  // The promise is started but not finished, so clearData returns with its continuation still
  // waiting.
  held->start();
  c->clearData(true);
  // This is the unique_ptr's reset: it destroys the controller while the clear is pending.
  c.reset();
  held->finish();
  testing::settle();
  EXPECT_EQ(snacks.size(), 2u);
  // The confirmed, the refused and the held clear make three; the two unconfirmed calls never
  // reached the hook.
  EXPECT_EQ(clears, 3);
}

}  // namespace
}  // namespace app::views::developer
