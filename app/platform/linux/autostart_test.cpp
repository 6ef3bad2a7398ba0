#include "app/platform/linux/autostart.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace app::platform::linux {
namespace {

TEST(AutostartTest, ExecKeepsThePathOneLiteralArgument) {
  // What the session's parser must read back: one argument, the path as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/app", R"("/usr/bin/app")"},
      {"/opt/My App/app", R"("/opt/My App/app")"},
      {"/opt/a\"b/app", R"("/opt/a\\"b/app")"},
      {"/opt/$HOME/`id`/app", R"("/opt/\\$HOME/\\`id\\`/app")"},
      {"/opt/a\\b/app", R"("/opt/a\\\\b/app")"},
      {"/opt/100%/app", R"("/opt/100%%/app")"},
      {"/opt/a\nExec=evil", R"("/opt/a\nExec=evil")"},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(execArgument(path), exec) << path;
  const std::string entry = autostartEntry("Veskora", "/opt/a\nExec=evil");
  EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 6);  // no key smuggled in
  EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
}

TEST(AutostartTest, EnablingWritesTheEntryAndDisablingRemovesIt) {
  QTemporaryDir dir;
  const std::string config = dir.filePath("config").toStdString();  // not there yet
  AutostartEntry launch(config, "Veskora", "/opt/Veskora/app");
  EXPECT_EQ(launch.path(), config + "/autostart/Veskora.desktop");
  EXPECT_FALSE(launch.isEnabled());
  EXPECT_TRUE(launch.updateStatus(false));  // already off: nothing made
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(config)));

  EXPECT_TRUE(launch.updateStatus(true));
  EXPECT_TRUE(launch.isEnabled());
  QFile file(QString::fromStdString(launch.path()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll().toStdString(), autostartEntry("Veskora", "/opt/Veskora/app"));
  file.close();

  // Already on: the entry is left as the user may have edited it.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("edited");
  file.close();
  EXPECT_TRUE(launch.updateStatus(true));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "edited");
  file.close();

  EXPECT_TRUE(launch.updateStatus(false));
  EXPECT_FALSE(launch.isEnabled());
}

TEST(AutostartTest, AnUnwritablePlaceIsReportedAsFailure) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath("config"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
  blocker.close();
  AutostartEntry launch(dir.filePath("config").toStdString(), "Veskora", "/opt/app");
  EXPECT_FALSE(launch.updateStatus(true));
  EXPECT_FALSE(launch.isEnabled());
}

}  // namespace
}  // namespace app::platform::linux
