/*
 * Checks the generated property list as text, then switches an agent on and off inside a temporary
 * home directory, so the user's real launch agents are not touched.
 */
#include "app/platform/macos/login_agent.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace app::platform::macos {
namespace {

TEST(LoginAgentTest, TheAgentRunsTheExecutableAtLoginAndGoesWhenDisabled) {
  // XML reserves "&" and "<", so this path shows whether the text is escaped.
  const std::string plist = loginAgentPlist("Veskora", "/Applications/A & B.app/Contents/MacOS/<app>");
  EXPECT_NE(plist.find("<key>Label</key>\n  <string>Veskora</string>"), std::string::npos);
  EXPECT_NE(plist.find("<string>/Applications/A &amp; B.app/Contents/MacOS/&lt;app&gt;</string>"), std::string::npos);
  EXPECT_NE(plist.find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos);

  QTemporaryDir home;
  LoginAgent agent(home.path().toStdString(), "Veskora", "/Applications/Veskora.app/Contents/MacOS/Veskora");
  EXPECT_EQ(agent.path(), home.path().toStdString() + "/Library/LaunchAgents/Veskora.plist");
  EXPECT_FALSE(agent.isEnabled());
  // The new home is empty, so switching on also has to create Library/LaunchAgents.
  EXPECT_TRUE(agent.updateStatus(true));
  QFile file(QString::fromStdString(agent.path()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The whole file must match, not just exist.
  EXPECT_EQ(file.readAll().toStdString(),
            loginAgentPlist("Veskora", "/Applications/Veskora.app/Contents/MacOS/Veskora"));
  EXPECT_TRUE(agent.updateStatus(false));
  EXPECT_FALSE(agent.isEnabled());
}

}  // namespace
}  // namespace app::platform::macos
