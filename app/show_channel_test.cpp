#include "app/show_channel.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/common/test_application.h"
#include "app/core/test_support.h"

namespace app {
namespace {

// The first copy's socket is the user's alone; a "show" line runs `show`,
// and with nothing listening the second copy gives up at once.
TEST(ShowChannelTest, AShowLineFromASecondCopyShowsTheWindow) {
  common::TestApplication qt;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("QuarnCore.show").toStdString();
  EXPECT_FALSE(askRunningCopyToShow(path, std::chrono::milliseconds(200)));

  int shown = 0;
  ShowChannel channel([&shown] { ++shown; });
  ASSERT_TRUE(channel.listen(path));
  EXPECT_EQ(QFileInfo(QString::fromStdString(path)).permissions() &
                (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
            QFileDevice::Permissions());
  ASSERT_TRUE(askRunningCopyToShow(path));
  ASSERT_TRUE(core::testing::waitUntil([&] { return shown == 1; }, std::chrono::seconds(5))) << "the show request";
  ASSERT_TRUE(askRunningCopyToShow(path));
  ASSERT_TRUE(core::testing::waitUntil([&] { return shown == 2; }, std::chrono::seconds(5))) << "a second show request";

  // A stale socket left by a copy that died is replaced.
  ShowChannel again([&shown] { shown += 10; });
  ASSERT_TRUE(again.listen(path));
  ASSERT_TRUE(askRunningCopyToShow(path));
  ASSERT_TRUE(core::testing::waitUntil([&] { return shown == 12; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace app
