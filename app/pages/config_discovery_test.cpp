/*
 * Runs ConfigDiscovery on a real configuration service whose sources point at a fake server. One
 * test reads the adapter's answers before a load, after a failed one and after a good one. The
 * other places the adapter under a LoginPageController and goes from start-up to a signed-in home
 * page.
 */
#include "app/pages/config_discovery.h"

#include "app/api/config_service.h"
#include "app/pages/login_page_controller.h"
#include "app/pages/page_fixture.h"

namespace app::pages {
namespace {

class ConfigDiscoveryTest : public PageTest {
 protected:
  // The resolvers and the update address are the same in both tests, so a case differs by its
  // sources alone.
  std::unique_ptr<api::ConfigService> service(const std::vector<std::string>& sources) {
    api::ConfigSettings s;
    s.sources = sources;
    s.resolvers = {fake.url("").toString().toStdString(), fake.url("").toString().toStdString()};
    s.updateUrl = fake.url("/update.json").toString().toStdString();
    return std::make_unique<api::ConfigService>(s, &panel, &clock);
  }
};

TEST_F(ConfigDiscoveryTest, OutcomesOfTheServiceAsThePageReadsThem) {
  auto none = service({"http://127.0.0.1:9/missing.json"});
  ConfigDiscovery failing(*none);
  EXPECT_EQ(failing.chatValue(), std::nullopt);
  EXPECT_FALSE(await(failing.checkAvailability()));
  EXPECT_EQ(failing.errorCode(), "CONFIG_ERROR");
  EXPECT_EQ(failing.apiBaseUrl(), "");
  EXPECT_EQ(failing.chatValue(), std::nullopt);

  auto good = service({fake.url("/config.json").toString().toStdString()});
  ConfigDiscovery found(*good);
  EXPECT_TRUE(await(found.checkAvailability()));
  EXPECT_EQ(found.errorCode(), std::nullopt);
  EXPECT_EQ(found.apiBaseUrl(), fake.apiBase().toString().toStdString());
  // Present but empty, unlike the nullopt of the failed load; showCustomerService() hides the
  // button for both.
  EXPECT_EQ(found.chatValue(), "") << "the canned configuration's chat value";
}

TEST_F(ConfigDiscoveryTest, SignInFindsThePanelThroughTheRemoteConfiguration) {
  auto config = service({fake.url("/config.b64").toString().toStdString()});
  ConfigDiscovery real(*config);
  PageServices s = services();
  s.discovery = &real;
  auto page = std::make_unique<LoginPageController>(s);
  page->start();
  // login() before this point could find no host yet and start a discovery of its own.
  waitFor([&] { return page->configLoaded(); });
  EXPECT_FALSE(page->hasError());
  page->setEmail("user@example.test");
  page->setPassword("secret1");
  page->login();
  waitFor([&] { return !nav.calls.isEmpty(); });
  EXPECT_EQ(nav.stack, QStringList{"/home"});
  EXPECT_EQ(panel.token(), "tok-7f3a");
}

}  // namespace
}  // namespace app::pages
