#include "app/common/base/secret_store.h"

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <QtCore/QtGlobal>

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

}  // namespace
}  // namespace app::common
