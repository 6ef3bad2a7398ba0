/*
 * Turns a table of switches into a list that QML can show, and writes a flipped switch back into
 * the app settings. Each table row ties a field name to its message keys and to a member pointer,
 * so reading and writing share one loop body for all fields. The controller keeps no copy of the
 * values: a write goes to the notifier, whose change signal makes QML read the rows again.
 */
#include "app/views/application_setting/application_setting_controller.h"

#include <QVariantMap>

#include <array>

#include "app/l10n/app_localizations.h"

namespace app::views::application_setting {
namespace {

using A = models::AppSettingProps;
// The first text is the field name and the next two are message keys; they can differ, as
// `isAnimateToPage` with `tabAnimation` shows. The order here is the order on screen.
constexpr std::array<SwitchRow, 8> kRows{{
    {"minimizeOnExit", "minimizeOnExit", "minimizeOnExitDesc", &A::minimizeOnExit},
    {"autoLaunch", "autoLaunch", "autoLaunchDesc", &A::autoLaunch},
    {"silentLaunch", "silentLaunch", "silentLaunchDesc", &A::silentLaunch},
    {"autoRun", "autoRun", "autoRunDesc", &A::autoRun},
    {"isAnimateToPage", "tabAnimation", "tabAnimationDesc", &A::isAnimateToPage},
    {"closeConnections", "autoCloseConnections", "autoCloseConnectionsDesc", &A::closeConnections},
    {"onlyStatisticsProxy", "onlyStatisticsProxy", "onlyStatisticsProxyDesc", &A::onlyStatisticsProxy},
    {"autoCheckUpdate", "autoCheckUpdate", "autoCheckUpdateDesc", &A::autoCheckUpdate},
}};

}  // namespace

std::span<const SwitchRow> switchRows() { return kRows; }

ApplicationSettingController::ApplicationSettingController(providers::ConfigField<models::AppSettingProps>& settings,
                                                           QObject* parent)
    : QObject(parent), settings_(settings) {
  connect(&settings_, &common::StateNode::changed, this, &ApplicationSettingController::rowsChanged);
  // The titles are translated when rows() runs, so a new language must announce the rows as well.
  l10n::followLocale(this, &ApplicationSettingController::rowsChanged);
}

QVariantList ApplicationSettingController::rows() const {
  const l10n::AppLocalizations& texts = l10n::appLocalizations();
  QVariantList out;
  for (const SwitchRow& r : kRows) {
    out.push_back(QVariantMap{{"field", QString::fromLatin1(r.field)},
                              {"title", texts.lookup(QString::fromLatin1(r.titleKey))},
                              {"subtitle", texts.lookup(QString::fromLatin1(r.subtitleKey))},
                              {"value", settings_.value().*r.member}});
  }
  return out;
}

// An unknown field matches no row and leaves the settings untouched.
void ApplicationSettingController::setValue(const QString& field, bool on) {
  for (const SwitchRow& r : kRows) {
    if (field != QLatin1String(r.field)) continue;
    // Edits a copy of the current record, so the other fields keep their values.
    settings_.updateState([&r, on](models::AppSettingProps s) {
      s.*r.member = on;
      return s;
    });
    return;
  }
}

}  // namespace app::views::application_setting
