/*
 * Translates between QML values and the plain C++ rules for delays, pins and choices, and forwards
 * taps and tests to the installed ProxyActions. Input arrives as QVariant or QString, the helpers
 * turn missing values into empty optionals, and results go back as maps. The kit does not own the
 * actions object, and while none is set, taps and tests do nothing.
 */
#include "app/proxies/proxies_kit.h"

#include <QColor>
#include <QQmlEngine>

#include "app/l10n/app_localizations.h"
#include "app/proxies/delay_style.h"
#include "app/proxies/proxies_view.h"
#include "app/proxies/proxies_view_model.h"
#include "app/proxies/proxy_card.h"

namespace app::proxies {
namespace {

std::optional<std::int64_t> delayOf(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  bool ok = false;
  const qlonglong n = v.toLongLong(&ok);
  // A value that is not a number counts as absent. Without this check the failed conversion would
  // give 0, which the card shows as a running test.
  if (!ok) return std::nullopt;
  return n;
}

std::optional<enums::GroupType> groupTypeOf(const QString& name) {
  auto t = enums::fromWire<enums::GroupType>(name.toStdString());
  if (!t) return std::nullopt;
  return *t;
}

const char* showName(DelayShow s) {
  switch (s) {
    case DelayShow::bolt: return "bolt";
    case DelayShow::progress: return "progress";
    case DelayShow::timeout: return "timeout";
    case DelayShow::value: return "value";
  }
  // Reached only by a value outside the enum. With no default label, a compiler can warn when a
  // new enumerator has no case.
  return "bolt";
}

std::optional<std::string> urlOf(const QString& url) {
  if (url.isEmpty()) return std::nullopt;
  return url.toStdString();
}

}  // namespace

QVariantMap ProxiesKit::delayText(const QVariant& delay) const {
  const DelayText t = proxies::delayText(delayOf(delay));
  QVariantMap out{{"show", showName(t.show)}, {"text", QString::fromStdString(t.text)}, {"tappable", t.tappable}};
  // The key is left out when there is no colour, so QML reads undefined and can use its own.
  if (t.color) out.insert("color", QColor::fromRgba(*t.color));
  return out;
}

QVariantMap ProxiesKit::delayChip(const QVariant& delay) const {
  const DelayChip c = proxies::delayChip(delayOf(delay));
  // A hidden chip has colour 0, and fromRgba keeps the alpha, so that colour is fully transparent.
  return {{"visible", c.visible}, {"text", QString::fromStdString(c.text)}, {"color", QColor::fromRgba(c.color)}};
}

bool ProxiesKit::showsPin(const QString& groupType, const QVariant& savedChoice, const QString& node) const {
  const auto type = groupTypeOf(groupType);
  // A type name that is not recognised shows no pin.
  if (!type) return false;
  std::optional<std::string> saved;
  if (savedChoice.isValid() && !savedChoice.isNull()) saved = savedChoice.toString().toStdString();
  return proxies::showsPin(*type, saved, node.toStdString());
}

void ProxiesKit::changeProxy(const QString& groupType, const QString& group, const QString& node) {
  if (!actions_) return;
  // An unknown type is one the engine added later; like load-balance it is not chosen by hand.
  const auto type = groupTypeOf(groupType).value_or(enums::GroupType::LoadBalance);
  const std::string groupName = group.toStdString();
  // The saved choice decides between pinning and un-pinning: tapping HK in a URLTest group gives
  // "HK", or an empty name if HK was already saved.
  const ProxyChoice choice = chooseProxy(type, actions_->savedChoice(groupName), node.toStdString());
  if (!choice.selectable) {
    actions_->showNotifier(l10n::AppLocalizations().notSelectedTip().toStdString());
    return;
  }
  // Both calls get the same name, empty when un-pinning, and the saved map is updated before the
  // change is requested.
  actions_->updateCurrentSelectedMap(groupName, choice.name);
  actions_->changeProxyDebounce(groupName, choice.name);
}

void ProxiesKit::testNode(const QString& node, const QString& testUrl) {
  // The future is dropped, so nothing here waits for the test or reports how it ended.
  if (actions_) actions_->delayTest({node.toStdString()}, urlOf(testUrl));
}

double ProxiesKit::clampSheetFraction(double f) const { return proxies::clampSheetFraction(f); }
double ProxiesKit::snapSheetFraction(double f) const { return proxies::snapSheetFraction(f); }

void ProxiesKit::testGroup(const QStringList& nodes, const QString& testUrl) {
  if (!actions_) return;
  std::vector<std::string> names;
  names.reserve(nodes.size());
  for (const QString& n : nodes) names.push_back(n.toStdString());
  actions_->delayTest(names, urlOf(testUrl));
}

ProxiesKit& proxiesKit() {
  static ProxiesKit* kit = new ProxiesKit;
  return *kit;
}

void registerProxies(QQmlEngine& engine) {
  // The type registrations hold for the whole process and run once, while the import path below
  // belongs to one engine and is added on each call.
  static const bool once = [] {
    // C++ ownership keeps an engine from deleting the kit, which must outlive each of them.
    QQmlEngine::setObjectOwnership(&proxiesKit(), QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Quarn.Proxies.Kit", 1, 0, "ProxiesKit", &proxiesKit());
    // QML may use a view model it is given but cannot create one.
    qmlRegisterUncreatableType<ProxiesViewModel>("Quarn.Proxies.Kit", 1, 0, "ProxiesViewModel", "from the app");
    return true;
  }();
  (void)once;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

}  // namespace app::proxies
