// The Network and DNS pages: what each row writes, the resets and their
// confirmation, and the fields round-tripping through the preference file.
#include <QSignalSpy>

#include "app/common/path.h"
#include "app/engine_config/config_generator.h"
#include "app/views/application_setting/settings_file_fixture.h"
#include "app/views/config/dns_controller.h"
#include "app/views/config/network_controller.h"

namespace app::views::config {
namespace {

using Answer = std::optional<bool>;

class PagesTest : public testing::SettingsFileFixture {
 protected:
  NetworkController::Confirm confirm() {
    return [this] { return QtFuture::makeReadyFuture(answer); };
  }
  models::Config reread() {
    saved();
    return preferences.getConfig().value().value();
  }
  const models::Dns& dns() const { return providers.config.patchKorvoConfig.value().dns; }

  Answer answer = true;
};

TEST_F(PagesTest, NetworkRowsAndResets) {
  NetworkController n(
      {providers.config.patchKorvoConfig, providers.config.networkSetting, providers.config.vpnSetting}, confirm());
  EXPECT_EQ(n.stackOptions(), (QStringList{"gvisor", "system", "mixed"}));
  EXPECT_EQ(n.bypassDomain().size(), 17);
  n.setSwitch("systemProxy", false);
  n.setSwitch("autoSetSystemDns", false);
  n.setSwitch("vpn", false);
  n.setSwitch("tun", true);
  n.setStack(QString("system"));
  n.setStack(QVariant());  // dismissed
  n.setBypassDomain({"*.corp.test", "localhost"});
  providers.config.vpnSetting.updateState([](models::VpnProps p) {
    p.accessControl.enable = true;
    p.dnsHijacking = true;
    return p;
  });
  models::Config stored = reread();
  EXPECT_FALSE(stored.networkProps.systemProxy);
  EXPECT_FALSE(stored.networkProps.autoSetSystemDns);
  EXPECT_FALSE(stored.vpnProps.enable);
  EXPECT_TRUE(stored.patchKorvoConfig.tun.enable);
  EXPECT_EQ(stored.patchKorvoConfig.tun.stack, enums::TunStack::system);
  EXPECT_EQ(stored.networkProps.bypassDomain, (std::vector<std::string>{"*.corp.test", "localhost"}));

  // The same stack again changes nothing, so no update follows.
  QSignalSpy korvoChanged(&providers.config.patchKorvoConfig, &common::StateNode::changed);
  n.setStack(QString("system"));
  EXPECT_EQ(korvoChanged.count(), 0);

  // Cancel and a dismissal reset nothing.
  for (Answer a : {Answer(false), Answer()}) {
    answer = a;
    n.reset();
    n.resetBypassDomain();
  }
  EXPECT_EQ(reread().networkProps, stored.networkProps);
  EXPECT_TRUE(providers.config.patchKorvoConfig.value().tun.enable);

  // The page's reset: VPN defaults keeping access control, TUN off, the bypass list kept.
  answer = true;
  n.reset();
  stored = reread();
  EXPECT_EQ(stored.patchKorvoConfig.tun, models::Tun{});
  EXPECT_TRUE(stored.vpnProps.enable);
  EXPECT_FALSE(stored.vpnProps.dnsHijacking);
  EXPECT_TRUE(stored.vpnProps.accessControl.enable);
  EXPECT_EQ(stored.networkProps.bypassDomain.size(), 2u);
  // The list's reset: the 17 patterns in order, the switches as they were.
  n.resetBypassDomain();
  stored = reread();
  EXPECT_EQ(stored.networkProps.bypassDomain, models::defaultBypassDomain());
  EXPECT_FALSE(stored.networkProps.systemProxy);
  EXPECT_FALSE(stored.networkProps.autoSetSystemDns);
}

TEST_F(PagesTest, DnsRowsWriteOneFieldEach) {
  DnsController c(providers.config.patchKorvoConfig, providers.config.overrideDns, confirm());
  EXPECT_EQ(c.modeOptions(), (QStringList{"normal", "fakeIp", "redirHost"}));
  EXPECT_EQ(c.dns()["mode"], "fakeIp");
  EXPECT_EQ(c.dns()["listen"], "127.0.0.1:1053");

  // Validation of the input rows: only emptiness; blanks are kept as typed.
  EXPECT_EQ(c.textError("listen", ""), "Listen cannot be empty");
  EXPECT_EQ(c.textError("fakeIpRange", ""), "Fakeip range cannot be empty");
  EXPECT_EQ(c.textError("listen", "  "), "");

  const struct {
    std::function<void()> edit;
    std::function<void(models::Dns&)> want;
  } cases[] = {
      {[&] { c.setSwitch("enable", false); }, [](models::Dns& d) { d.enable = false; }},
      {[&] { c.setSwitch("preferH3", true); }, [](models::Dns& d) { d.preferH3 = true; }},
      {[&] { c.setSwitch("geoip", false); }, [](models::Dns& d) { d.fallbackFilter.geoip = false; }},
      {[&] { c.setText("listen", QString("  ")); }, [](models::Dns& d) { d.listen = "  "; }},
      {[&] { c.setText("geoipCode", QString("de")); }, [](models::Dns& d) { d.fallbackFilter.geoipCode = "de"; }},
      {[&] { c.setText("listen", QVariant()); }, [](models::Dns&) {}},
      {[&] { c.setMode(QString("redirHost")); }, [](models::Dns& d) { d.enhancedMode = enums::DnsMode::redirHost; }},
      {[&] { c.setMode(QString("hosts")); }, [](models::Dns&) {}},  // not offered
      {[&] { c.setList("nameserver", {"b", "a"}); }, [](models::Dns& d) { d.nameserver = {"b", "a"}; }},
      {[&] { c.setList("fallback", {}); }, [](models::Dns& d) { d.fallback = {}; }},
      // The engine sets nothing up without a default nameserver: the last one stays.
      {[&] { c.setList("defaultNameserver", {"127.0.0.53"}); }, [](models::Dns& d) { d.defaultNameserver = {"127.0.0.53"}; }},
      {[&] { c.setList("defaultNameserver", {}); }, [](models::Dns&) {}},
      {[&] { c.setList("domain", {"+.a.test"}); }, [](models::Dns& d) { d.fallbackFilter.domain = {"+.a.test"}; }},
      {[&] { c.setPolicy({QStringList{"+.corp.test", "127.0.0.53, 127.0.0.54"}}); },
       [](models::Dns& d) { d.nameserverPolicy = {{"+.corp.test", "127.0.0.53, 127.0.0.54"}}; }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    models::Dns want = dns();
    cases[i].want(want);
    cases[i].edit();
    EXPECT_EQ(dns(), want) << i;
  }
  const models::Config stored = reread();
  EXPECT_EQ(stored.patchKorvoConfig.dns, dns());  // an emptied list stays empty when read back
  EXPECT_TRUE(stored.patchKorvoConfig.dns.fallback.empty());

  // The generated section carries the policy as a list and the lists in their order.
  const auto out = engine_config::overlayConfig(nlohmann::ordered_json::object(), providers.config.patchKorvoConfig.value(),
                                                engine_config::OverlayInputs{}, common::AppPath(common::AppDirs{"/h", "/h", "/h"}));
  EXPECT_EQ(out["dns"]["nameserver-policy"]["+.corp.test"], nlohmann::ordered_json({"127.0.0.53", "127.0.0.54"}));
  EXPECT_EQ(out["dns"]["nameserver"], nlohmann::ordered_json({"b", "a", "system://"}));
  EXPECT_EQ(out["dns"]["enable"], false);

  // The override writes Config's own switch; the reset leaves it and restores the section.
  c.setOverrideDns(true);
  answer = false;
  c.reset();
  EXPECT_NE(dns(), models::Dns{});
  answer = true;
  c.reset();
  EXPECT_EQ(dns(), models::Dns{});
  EXPECT_TRUE(reread().overrideDns);
}

}  // namespace
}  // namespace app::views::config
