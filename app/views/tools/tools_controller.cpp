/*
 * Turns the app settings and the navigation items into the texts of the tools page, and writes the
 * picked language back. The texts are built anew at each call, so a change of the settings, the
 * items or the loaded locale need only emit `changed` to have them read again. Choosing a language
 * touches nothing but the settings record.
 */
#include "app/views/tools/tools_controller.h"

#include <QVariantMap>

#include "app/l10n/app_localizations.h"

namespace app::views::tools {
namespace {

QString text(const QString& key) { return l10n::appLocalizations().lookup(key); }

}  // namespace

const QStringList& localeNames() {
  static const QStringList names{"en", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"};
  return names;
}

ToolsController::ToolsController(providers::ConfigField<models::AppSettingProps>& settings,
                                 common::Computed<models::MoreToolsSelectorState>& more, QObject* parent)
    : QObject(parent), settings_(settings), more_(more) {
  connect(&settings_, &common::StateNode::changed, this, &ToolsController::changed);
  connect(&more_, &common::StateNode::changed, this, &ToolsController::changed);
  l10n::followLocale(this, &ToolsController::changed);
}

QVariantList ToolsController::moreItems() const {
  QVariantList out;
  for (const models::NavigationItem& item : more_.value().navigationItems) {
    const QString label = QString::fromUtf8(enums::memberName(item.label));
    // The label's name doubles as the message key: "logs" gives the title "Logs".
    out.push_back(QVariantMap{{"label", label},
                              {"title", text(label)},
                              {"subtitle", item.description ? text(QString::fromStdString(*item.description)) : QString()}});
  }
  return out;
}

QString ToolsController::localeSubtitle() const {
  const auto& locale = settings_.value().locale;
  // A stored name is itself the message key; one without a message, such as "xx", is shown as it
  // is.
  return locale ? text(QString::fromStdString(*locale)) : text(QStringLiteral("defaultText"));
}

QString ToolsController::localeValue() const {
  const auto& locale = settings_.value().locale;
  return locale ? QString::fromStdString(*locale) : QString();
}

QStringList ToolsController::localeOptions() const { return QStringList{QString()} + localeNames(); }

QString ToolsController::localeText(const QString& option) const {
  return option.isEmpty() ? text(QStringLiteral("defaultText")) : text(option);
}

void ToolsController::chooseLocale(const QVariant& option) {
  // This has to come before the `isNull()` check: an invalid variant is null too, and a dismissal
  // would otherwise erase the stored locale.
  if (!option.isValid()) return;
  const QString name = option.isNull() ? QString() : option.toString();
  const std::optional<std::string> locale = name.isEmpty() ? std::nullopt : std::optional(name.toStdString());
  settings_.updateState([&locale](models::AppSettingProps s) {
    s.locale = locale;
    return s;
  });
}

}  // namespace app::views::tools
