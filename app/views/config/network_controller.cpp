/*
 * Presents network, VPN and TUN settings held in three state nodes as properties of a page, and
 * turns the page's edits into updates of those nodes. No setting is cached here: getters read a
 * node's current value, and setters hand updateState a function that returns the record with the
 * edit applied. A change in a node comes back to the page through the one changed signal. The
 * resets go through the confirm hook first and write once its future delivers true.
 */
#include "app/views/config/network_controller.h"

namespace app::views::config {
namespace {

// Applies the edit to the TUN part of a copy of the whole record, so the other Korvo settings are
// handed back as they were.
template <class F>
void storeTun(providers::PatchKorvoConfig& korvo, F change) {
  korvo.updateState([&](models::KorvoConfig c) -> std::optional<models::KorvoConfig> {
    change(c.tun);
    return c;
  });
}

QStringList toQtList(const std::vector<std::string>& v) {
  QStringList out;
  for (const auto& s : v) out.push_back(QString::fromStdString(s));
  return out;
}

}  // namespace

NetworkController::NetworkController(NetworkNotifiers notifiers, Confirm confirm, QObject* parent)
    : QObject(parent), n_(notifiers), confirm_(std::move(confirm)) {
  // The nodes have different class types, so the casts give the braced list the single element
  // type it needs.
  for (common::StateNode* node : {static_cast<common::StateNode*>(&n_.korvo),
                                  static_cast<common::StateNode*>(&n_.networkSetting),
                                  static_cast<common::StateNode*>(&n_.vpnSetting)}) {
    // One signal serves the three nodes, so a VPN change also makes bindings on the bypass list
    // and the stack read again.
    connect(node, &common::StateNode::changed, this, &NetworkController::changed);
  }
}

QVariantMap NetworkController::switches() const {
  const models::NetworkProps& net = n_.networkSetting.value();
  const models::VpnProps& vpn = n_.vpnSetting.value();
  return {{"systemProxy", net.systemProxy},
          {"tun", n_.korvo.value().tun.enable},
          {"autoSetSystemDns", net.autoSetSystemDns},
          {"vpn", vpn.enable},
          {"vpnSystemProxy", vpn.systemProxy}};
}

QStringList NetworkController::bypassDomain() const { return toQtList(n_.networkSetting.value().bypassDomain); }

QString NetworkController::stack() const { return QString::fromUtf8(enums::memberName(n_.korvo.value().tun.stack)); }

QStringList NetworkController::stackOptions() const {
  QStringList out;
  for (auto s : enums::allMembers<enums::TunStack>()) out.push_back(QString::fromUtf8(enums::memberName(s)));
  return out;
}

void NetworkController::setSwitch(const QString& field, bool on) {
  // The member pointer picks which bool to set; the rest of the record is copied through.
  const auto net = [&](bool models::NetworkProps::* m) {
    n_.networkSetting.updateState([&](models::NetworkProps p) {
      p.*m = on;
      return p;
    });
  };
  const auto vpn = [&](bool models::VpnProps::* m) {
    n_.vpnSetting.updateState([&](models::VpnProps p) {
      p.*m = on;
      return p;
    });
  };
  // The names match the keys of switches(); a name that matches none of these tests writes
  // nothing.
  if (field == "systemProxy") net(&models::NetworkProps::systemProxy);
  if (field == "autoSetSystemDns") net(&models::NetworkProps::autoSetSystemDns);
  if (field == "vpn") vpn(&models::VpnProps::enable);
  if (field == "vpnSystemProxy") vpn(&models::VpnProps::systemProxy);
  if (field == "tun") storeTun(n_.korvo, [on](models::Tun& t) { t.enable = on; });
}

void NetworkController::setBypassDomain(const QStringList& list) {
  std::vector<std::string> next;
  for (const QString& s : list) next.push_back(s.toStdString());
  n_.networkSetting.updateState([&](models::NetworkProps p) {
    p.bypassDomain = next;
    return p;
  });
}

void NetworkController::setStack(const QVariant& name) {
  if (!name.isValid() || name.isNull()) return;
  // The text is matched against the enum's own names: "system" stores TunStack::system, and an
  // unknown name stores nothing.
  for (auto s : enums::allMembers<enums::TunStack>()) {
    if (name.toString() == QString::fromUtf8(enums::memberName(s))) storeTun(n_.korvo, [s](models::Tun& t) { t.stack = s; });
  }
}

void NetworkController::resetBypassDomain() {
  if (!confirm_) return;
  // With this as context, the continuation is dropped if the controller is destroyed before the
  // answer comes.
  confirm_().then(this, [this](std::optional<bool> answer) {
    // An empty optional compares unequal to true, so a dismissal and a refusal both end here.
    if (answer == true) setBypassDomain(toQtList(models::defaultBypassDomain()));
  });
}

void NetworkController::reset() {
  if (!confirm_) return;
  confirm_().then(this, [this](std::optional<bool> answer) {
    if (answer != true) return;
    // Starts from a default record and carries over only accessControl, so a VPN field added later
    // is reset too unless it is copied here.
    n_.vpnSetting.updateState([](const models::VpnProps& p) {
      models::VpnProps d;
      d.accessControl = p.accessControl;
      return d;
    });
    storeTun(n_.korvo, [](models::Tun& t) { t = models::Tun{}; });
  });
}

}  // namespace app::views::config
