/*
 * Keeps the outbound mode and the three switch values for the QML cards and hands presses on to
 * the actions. The two directions are separate: chooseMode and flip call the actions without
 * touching the stored values, and the cards change when setState brings new ones. One object
 * serves the whole process and is registered as a QML singleton.
 */
#include "app/switches/switch_cards.h"

#include <QQmlEngine>

#include "app/l10n/app_localizations.h"

namespace app::switches {

std::vector<enums::Mode> offeredModes() { return {enums::Mode::rule, enums::Mode::global}; }

// An unknown card gives an empty list.
QStringList sheetItems(const QString& card) {
  if (card == QLatin1String("tun")) return {"TUNItem", "AutoSetSystemDnsItem", "TunStackItem"};
  if (card == QLatin1String("systemProxy")) return {"SystemProxyItem", "BypassDomainItem"};
  if (card == QLatin1String("vpn")) return {"VPNItem", "VpnSystemProxyItem", "TunStackItem"};
  return {};
}

void SwitchCards::setState(enums::Mode mode, bool tunEnable, bool systemProxy, bool vpnEnable) {
  // An unchanged state emits nothing, so bindings are not evaluated again for no reason.
  if (mode == mode_ && tunEnable == tun_ && systemProxy == systemProxy_ && vpnEnable == vpn_) return;
  mode_ = mode;
  tun_ = tunEnable;
  systemProxy_ = systemProxy;
  vpn_ = vpnEnable;
  emit changed();
}

// The mode labels are translated, so a language change must make QML read them again.
SwitchCards::SwitchCards(QObject* parent) : QObject(parent) { l10n::followLocale(this, &SwitchCards::changed); }

QVariantList SwitchCards::modes() const {
  const l10n::AppLocalizations texts;
  QVariantList out;
  for (enums::Mode m : offeredModes()) {
    // Looked up by the mode's own name: "rule" reads "Smart".
    const QString label = m == enums::Mode::rule ? texts.lookup("rule") : texts.lookup("global");
    out.push_back(QVariantMap{{"mode", QString::fromUtf8(enums::memberName(m).data())}, {"label", label}});
  }
  return out;
}

void SwitchCards::chooseMode(const QString& mode) {
  // Until setActions is called, and after it is given null, presses are dropped.
  if (!actions_) return;
  // Matching against the offered modes alone means that "direct", though a real mode, is ignored.
  for (enums::Mode m : offeredModes()) {
    if (mode == QString::fromUtf8(enums::memberName(m).data())) {
      actions_->changeMode(m);
      return;
    }
  }
}

// `on` is the wanted value; the stored one stays as it is until setState.
void SwitchCards::flip(const QString& which, bool on) {
  if (!actions_) return;
  if (which == QLatin1String("tun")) {
    actions_->setTunEnable(on);
  } else if (which == QLatin1String("systemProxy")) {
    actions_->setSystemProxy(on);
  } else if (which == QLatin1String("vpn")) {
    actions_->setVpnEnable(on);
  }
}

SwitchCards& switchCards() {
  // Never deleted, so it outlasts the engines and the static objects destroyed at exit.
  static SwitchCards* cards = new SwitchCards;
  return *cards;
}

void registerSwitches(QQmlEngine& engine) {
  // Type registration holds for the whole process and is done once, while the import path belongs
  // to an engine and is added on each call. C++ ownership keeps an engine from deleting the shared
  // object.
  static const bool once = [] {
    QQmlEngine::setObjectOwnership(&switchCards(), QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Quarn.Switches.Kit", 1, 0, "SwitchCards", &switchCards());
    return true;
  }();
  (void)once;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

}  // namespace app::switches
