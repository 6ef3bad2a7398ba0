#pragma once

// The theme screen's state: the theme mode cards, the colour swatches with
// delete mode, reset, add and delete, the scheme variant, pure black and the
// text scale. Every store is a copy of the theme settings with only the
// named fields changed; dialogs are awaited and the settings read again
// when their answer comes.

#include <QColor>
#include <QFuture>
#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/providers/config.h"

namespace app::views::theme {

inline constexpr std::int64_t kDefaultSeed = 0xFF1976D2;

/// The scale as a whole percentage: 0.8 gives "80%".
QString percentText(double scale);
/// "#" and the red, green and blue values in upper-case hex: "#1976D2".
QString hexText(std::int64_t argb);
/// Whether the seed and the colour list are those a reset restores.
bool colorsAtDefaults(const models::ThemeProps& theme);
/// The settings after deleting `color`: its first occurrence goes; when it was
/// the seed, the seed becomes 0xFF1976D2 if still listed, else none.
models::ThemeProps withoutColor(models::ThemeProps theme, std::int64_t color);

struct ThemeHooks {
  /// The message dialog: true for "Confirm", false for "Cancel", none when dismissed.
  std::function<QFuture<std::optional<bool>>(const QString& message)> confirm;
  /// A toast.
  std::function<void(const QString&)> notify;
};

class ThemeController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int themeMode READ themeMode NOTIFY changed)
  Q_PROPERTY(QVariantList swatches READ swatches NOTIFY changed)
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(bool showReset READ showReset NOTIFY changed)
  Q_PROPERTY(QString variantLabel READ variantLabel NOTIFY changed)
  Q_PROPERTY(int variantIndex READ variantIndex NOTIFY changed)
  Q_PROPERTY(QStringList variantLabels READ variantLabels NOTIFY changed)
  Q_PROPERTY(bool deleteMode READ deleteMode NOTIFY changed)
  Q_PROPERTY(int markedIndex READ markedIndex NOTIFY changed)
  Q_PROPERTY(bool pureBlack READ pureBlack NOTIFY changed)
  Q_PROPERTY(bool textScaleEnabled READ textScaleEnabled NOTIFY changed)
  Q_PROPERTY(double textScale READ textScale NOTIFY changed)
  Q_PROPERTY(QString scalePercent READ scalePercent NOTIFY changed)

 public:
  ThemeController(providers::ConfigField<models::ThemeProps>& theme, ThemeHooks hooks, QObject* parent = nullptr);

  const models::ThemeProps& theme() const { return theme_.value(); }
  int themeMode() const { return static_cast<int>(theme().themeMode); }
  /// The swatches' colours: undefined (the system colour) first, then the list.
  QVariantList swatches() const;
  /// The swatch of the seed: 0 when there is none, -1 when the seed is not listed.
  int selectedIndex() const;
  bool showReset() const { return !colorsAtDefaults(theme()); }
  QString variantLabel() const;
  int variantIndex() const { return static_cast<int>(theme().schemeVariant); }
  /// The nine variants' names in order, as the chooser lists them.
  QStringList variantLabels() const;
  bool deleteMode() const { return marked_.has_value(); }
  /// The swatch index of the colour marked for deletion; -1 outside delete mode.
  int markedIndex() const;
  std::optional<std::int64_t> marked() const { return marked_; }
  bool pureBlack() const { return theme().pureBlack; }
  bool textScaleEnabled() const { return theme().textScale.enable; }
  double textScale() const { return theme().textScale.scale; }
  QString scalePercent() const { return percentText(textScale()); }

  Q_INVOKABLE void setThemeMode(int mode);
  /// Leaves delete mode and makes the swatch's colour the seed (none for swatch 0).
  Q_INVOKABLE void tapSwatch(int index);
  /// Marks the swatch's colour for deletion; on swatch 0 it clears the mark.
  Q_INVOKABLE void longPressSwatch(int index);
  Q_INVOKABLE void cancelDelete();
  /// The back action: true when it only left delete mode (the screen stays).
  Q_INVOKABLE bool back();
  /// A chosen variant's index; undefined (a dismissed chooser) changes nothing.
  Q_INVOKABLE void chooseVariant(const QVariant& index);
  /// Asks, then restores the seed, the list and the variant tonalSpot.
  Q_INVOKABLE void reset();
  /// Asks, then deletes the marked colour and leaves delete mode; a refusal keeps delete mode.
  Q_INVOKABLE void deleteMarked();
  /// The palette's answer: an ARGB number appended unless listed (a toast then); undefined does nothing.
  Q_INVOKABLE void addColor(const QVariant& argb);
  Q_INVOKABLE void setPureBlack(bool on);
  Q_INVOKABLE void setTextScaleEnabled(bool on);
  Q_INVOKABLE void setTextScale(double scale);
  /// The palette's preview text of a colour.
  Q_INVOKABLE QString hexOf(const QColor& color) const { return hexText(color.rgba()); }
  /// The ARGB number of a colour, as the palette answers.
  Q_INVOKABLE double argbOf(const QColor& color) const { return static_cast<double>(color.rgba()); }

 signals:
  void changed();

 private:
  void store(const std::function<void(models::ThemeProps&)>& change);
  void setMarked(std::optional<std::int64_t> color);

  providers::ConfigField<models::ThemeProps>& theme_;
  ThemeHooks hooks_;
  std::optional<std::int64_t> marked_;
};

}  // namespace app::views::theme
