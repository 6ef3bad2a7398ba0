#pragma once

// The tools page's state: the "More" rows (the navigation items kept for
// it), whether the developer row shows, and the language picker, whose
// dialog tells a dismissal (nothing written) from "Default" (no locale).

#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <optional>
#include <string>

#include "app/providers/config.h"
#include "app/providers/state.h"

namespace app::views::tools {

/// The locale names of the language options after "Default", in order.
const QStringList& localeNames();

class ToolsController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList moreItems READ moreItems NOTIFY changed)
  Q_PROPERTY(bool developerMode READ developerMode NOTIFY changed)
  Q_PROPERTY(QString localeSubtitle READ localeSubtitle NOTIFY changed)
  Q_PROPERTY(QString localeValue READ localeValue NOTIFY changed)
  Q_PROPERTY(QStringList localeOptions READ localeOptions CONSTANT)
  Q_PROPERTY(double scrollPosition READ scrollPosition WRITE setScrollPosition NOTIFY scrollPositionChanged)

 public:
  ToolsController(providers::ConfigField<models::AppSettingProps>& settings,
                  common::Computed<models::MoreToolsSelectorState>& more, QObject* parent = nullptr);

  /// Per item: {label (its name, the key of its title), title, subtitle (empty when none)}.
  QVariantList moreItems() const;
  bool developerMode() const { return settings_.value().developerMode; }
  /// "Default" without a stored locale, else the message of the stored name (the name itself when none).
  QString localeSubtitle() const;
  /// The option the dialog selects: "" for "Default", else the stored name (which may match no option).
  QString localeValue() const;
  /// "" (Default) then the seven locale names.
  QStringList localeOptions() const;
  /// The text of an option.
  Q_INVOKABLE QString localeText(const QString& option) const;
  /// The dialog's answer: undefined (dismissed) writes nothing; "" stores none; a name stores it.
  Q_INVOKABLE void chooseLocale(const QVariant& option);
  /// The list's scroll offset, kept while the app runs (the page itself is made anew at each opening).
  double scrollPosition() const { return scrollPosition_; }
  void setScrollPosition(double y) {
    if (y == scrollPosition_) return;
    scrollPosition_ = y;
    emit scrollPositionChanged();
  }

 signals:
  void changed();
  void scrollPositionChanged();

 private:
  providers::ConfigField<models::AppSettingProps>& settings_;
  common::Computed<models::MoreToolsSelectorState>& more_;
  double scrollPosition_ = 0;
};

}  // namespace app::views::tools
