#include "app/common/base/secret_store.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QtGlobal>

#include "app/common/base/keychain_secret_store.h"
#include "app/common/test_application.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace app::common {
namespace {

QString gLastWarning;

void captureWarnings(QtMsgType, const QMessageLogContext&, const QString& msg) { gLastWarning = msg; }

TEST(SecretVaultTest, SavesInTheStore) {
  auto store = std::make_shared<MemorySecretStore>();
  SecretVault vault(store);
  vault.put("k", "s3cret");
  EXPECT_EQ(store->entries().at("k"), "s3cret");
  EXPECT_EQ(vault.get("k"), "s3cret");
  vault.remove("k");
  EXPECT_FALSE(vault.get("k"));
  EXPECT_TRUE(store->entries().empty());
}

TEST(SecretVaultTest, KeepsTheSecretInMemoryWhenTheStoreFailsAndNeverLogsIt) {
  auto store = std::make_shared<MemorySecretStore>();
  store->setReachable(false);
  SecretVault vault(store);
  auto previous = qInstallMessageHandler(captureWarnings);
  vault.put("k", "s3cret");
  qInstallMessageHandler(previous);
  EXPECT_TRUE(gLastWarning.contains("k"));
  EXPECT_FALSE(gLastWarning.contains("s3cret"));
  EXPECT_EQ(vault.get("k"), "s3cret");

  // Once the store answers again, the next save goes there.
  store->setReachable(true);
  vault.put("k", "new");
  EXPECT_EQ(store->entries().at("k"), "new");
  EXPECT_EQ(vault.get("k"), "new");
}

TEST(SecretVaultTest, UnreadableStoreGivesNone) {
  auto store = std::make_shared<MemorySecretStore>();
  store->write("k", "v");
  store->setReachable(false);
  SecretVault vault(store);
  auto previous = qInstallMessageHandler(captureWarnings);
  EXPECT_FALSE(vault.get("k"));
  qInstallMessageHandler(previous);
}

// A store that, in the middle of each call, lets `during` run: as the
// keychain's local event loop runs a due timer that uses the vault again.
class ReentrantStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(const std::string& key) override {
    reenter();
    return inner.read(key);
  }
  Result<void> write(const std::string& key, const std::string& secret) override {
    reenter();
    return inner.write(key, secret);
  }
  Result<void> remove(const std::string& key) override {
    reenter();
    return inner.remove(key);
  }
  std::function<void()> during;
  MemorySecretStore inner;

 private:
  void reenter() {
    if (!during) return;
    auto once = std::move(during);
    during = nullptr;
    once();
  }
};

TEST(SecretVaultTest, ACallThatComesBackDuringAStoreCallCompletes) {
  const std::function<void(SecretVault&)> calls[] = {
      [](SecretVault& v) { (void)v.get("a"); },
      [](SecretVault& v) { v.put("a", "x"); },
      [](SecretVault& v) { v.remove("a"); },
  };
  for (const auto& outer : calls) {
    for (const auto& inner : calls) {
      auto store = std::make_shared<ReentrantStore>();
      auto vault = std::make_shared<SecretVault>(store);
      store->during = [vault, inner] { inner(*vault); };
      // On a thread of its own, so a deadlock fails the case instead of hanging the run.
      std::packaged_task<void()> task([vault, outer] { outer(*vault); });
      std::future<void> done = task.get_future();
      std::thread(std::move(task)).detach();
      ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the vault deadlocked";
    }
  }
}

// The system keychain, here with no session bus to reach: each call ends with
// its answer, and while it waits nothing else of the caller's thread runs (a
// due timer, a deferred deletion), as the caller may be a QML handler whose
// item such a turn of the loop would delete under it.
TEST(KeychainSecretStoreTest, ACallRunsNothingElseOfTheCallersLoop) {
  TestApplication app;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  const bool hadBus = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.filePath("no-bus")).toUtf8());
  KeychainSecretStore store("QuarnCoreTest");
  const std::function<void()> calls[] = {
      [&store] { (void)store.read("k"); },
      [&store] { (void)store.write("k", "s3cret"); },
      [&store] { (void)store.remove("k"); },
  };
  for (int i = 0; i < 3; ++i) {
    bool timerRan = false;
    QTimer::singleShot(0, [&timerRan] { timerRan = true; });
    QPointer<QObject> doomed = new QObject;
    doomed->deleteLater();
    calls[i]();
    EXPECT_FALSE(timerRan) << "call " << i << " ran a due timer";
    EXPECT_FALSE(doomed.isNull()) << "call " << i << " ran a deferred deletion";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_TRUE(timerRan && doomed.isNull()) << "the loop afterwards runs both (call " << i << ")";
  }
  if (hadBus) qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
  else qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace app::common
