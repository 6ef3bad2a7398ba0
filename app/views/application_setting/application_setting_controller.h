#pragma once

// The application settings screen's state: the eight switches of the app's
// behaviour in their order, each one field of the app settings.

#include <QObject>
#include <QVariantList>

#include <span>

#include "app/providers/config.h"

namespace app::views::application_setting {

/// One switch row: its field (the JSON key), the message keys of its texts and the field itself.
struct SwitchRow {
  const char* field;
  const char* titleKey;
  const char* subtitleKey;
  bool models::AppSettingProps::* member;
};

/// The eight rows in screen order.
std::span<const SwitchRow> switchRows();

class ApplicationSettingController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)

 public:
  explicit ApplicationSettingController(providers::ConfigField<models::AppSettingProps>& settings,
                                        QObject* parent = nullptr);

  /// Per row: {field, title, subtitle, value}.
  QVariantList rows() const;
  /// Stores the switch of `field` (a JSON key of the app settings); other fields stay.
  Q_INVOKABLE void setValue(const QString& field, bool on);

 signals:
  void rowsChanged();

 private:
  providers::ConfigField<models::AppSettingProps>& settings_;
};

}  // namespace app::views::application_setting
