/*
 * Turns the theme screen's actions into edits of the shared theme settings and derives what the
 * screen shows from them. Getters read the settings each time; the one piece of state held here is
 * marked_, the colour awaiting deletion, which is not saved. Writes go through updateState, and
 * the settings' changed signal is passed on as the controller's own, which refreshes the bound
 * properties. Swatch numbers are list positions plus one, because swatch 0 stands for having no
 * seed. Reset and delete write only after the confirm hook answers true.
 */
#include "app/views/theme/theme_controller.h"

#include <QVariant>

#include <algorithm>
#include <cmath>

#include "app/l10n/app_localizations.h"

namespace app::views::theme {
namespace {

QString text(const QString& key) { return l10n::appLocalizations().lookup(key); }

// Builds the translation key from the member's name: tonalSpot is looked up as "tonalSpotScheme".
QString variantName(enums::SchemeVariant v) {
  return text(QString::fromUtf8(enums::memberName(v)) + QStringLiteral("Scheme"));
}

}  // namespace

// Rounds instead of truncating, since 1.15 * 100 is slightly below 115 in binary and would
// otherwise show as 114%.
QString percentText(double scale) { return QString::number(std::lround(scale * 100)) + u'%'; }

QString hexText(std::int64_t argb) {
  // The mask drops the alpha byte, and the padding keeps six digits: 0xFF00000A gives "#00000A".
  return u'#' + QStringLiteral("%1").arg(static_cast<quint32>(argb) & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
}

// The variant is not compared, so changing that alone does not offer a reset, although a reset
// restores it too.
bool colorsAtDefaults(const models::ThemeProps& theme) {
  const models::ThemeProps& d = models::defaultThemeProps();
  return theme.primaryColor == kDefaultSeed && theme.primaryColors == d.primaryColors;
}

models::ThemeProps withoutColor(models::ThemeProps theme, std::int64_t color) {
  auto& list = theme.primaryColors;
  if (auto it = std::ranges::find(list, color); it != list.end()) list.erase(it);
  if (theme.primaryColor == color) {
    // Searches after the erase. If the default seed itself was deleted, it is no longer found and
    // the seed becomes none.
    theme.primaryColor = std::ranges::find(list, kDefaultSeed) != list.end() ? std::optional(kDefaultSeed) : std::nullopt;
  }
  return theme;
}

ThemeController::ThemeController(providers::ConfigField<models::ThemeProps>& theme, ThemeHooks hooks, QObject* parent)
    : QObject(parent), theme_(theme), hooks_(std::move(hooks)) {
  connect(&theme_, &common::StateNode::changed, this, &ThemeController::changed);
  // The variant names are translated text, so a language change has to refresh the properties as
  // well.
  l10n::followLocale(this, &ThemeController::changed);
}

QVariantList ThemeController::swatches() const {
  // The invalid first entry is swatch 0 and shifts the listed colours up by one.
  QVariantList out{QVariant()};
  for (std::int64_t c : theme().primaryColors) out.push_back(QColor::fromRgba(static_cast<QRgb>(c)));
  return out;
}

int ThemeController::selectedIndex() const {
  if (!theme().primaryColor) return 0;
  const auto& list = theme().primaryColors;
  auto it = std::ranges::find(list, *theme().primaryColor);
  // A seed in third place has offset 2 and gives 3.
  return it == list.end() ? -1 : static_cast<int>(it - list.begin()) + 1;
}

QString ThemeController::variantLabel() const { return variantName(theme().schemeVariant); }

QStringList ThemeController::variantLabels() const {
  QStringList out;
  for (enums::SchemeVariant v : enums::allMembers<enums::SchemeVariant>()) out << variantName(v);
  return out;
}

// Can also be -1 in delete mode, when the marked colour has meanwhile left the list.
int ThemeController::markedIndex() const {
  if (!marked_) return -1;
  const auto& list = theme().primaryColors;
  auto it = std::ranges::find(list, *marked_);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin()) + 1;
}

void ThemeController::store(const std::function<void(models::ThemeProps&)>& change) {
  theme_.updateState([&change](models::ThemeProps t) {
    change(t);
    return t;
  });
}

// The mark is not part of the settings, so their signal does not cover it and it has to be
// announced here.
void ThemeController::setMarked(std::optional<std::int64_t> color) {
  if (marked_ == color) return;
  marked_ = color;
  emit changed();
}

void ThemeController::setThemeMode(int mode) {
  if (mode < 0 || mode > static_cast<int>(enums::ThemeMode::dark)) return;
  store([mode](models::ThemeProps& t) { t.themeMode = static_cast<enums::ThemeMode>(mode); });
}

void ThemeController::tapSwatch(int index) {
  const auto& list = theme().primaryColors;
  // The upper bound is inclusive because of the extra swatch 0: seven colours allow 0 to 7.
  if (index < 0 || index > static_cast<int>(list.size())) return;
  setMarked(std::nullopt);
  // Copies the colour out before store() replaces the settings that list refers to.
  const std::optional<std::int64_t> color = index == 0 ? std::nullopt : std::optional(list[index - 1]);
  store([color](models::ThemeProps& t) { t.primaryColor = color; });
}

void ThemeController::longPressSwatch(int index) {
  const auto& list = theme().primaryColors;
  if (index < 0 || index > static_cast<int>(list.size())) return;
  // Keeps the colour, not its index, so the mark still means the same colour if the list shifts.
  setMarked(index == 0 ? std::nullopt : std::optional(list[index - 1]));
}

void ThemeController::cancelDelete() { setMarked(std::nullopt); }

bool ThemeController::back() {
  if (!marked_) return false;
  setMarked(std::nullopt);
  return true;
}

void ThemeController::chooseVariant(const QVariant& index) {
  if (!index.isValid() || index.isNull()) return;
  bool ok = false;
  const int i = index.toInt(&ok);
  // Checked before the cast below, which would accept a number that is no variant.
  if (!ok || i < 0 || i >= static_cast<int>(enums::allMembers<enums::SchemeVariant>().size())) return;
  store([i](models::ThemeProps& t) { t.schemeVariant = static_cast<enums::SchemeVariant>(i); });
}

void ThemeController::reset() {
  if (!hooks_.confirm) return;
  hooks_.confirm(text(QStringLiteral("resetTip"))).then(this, [this](std::optional<bool> answer) {
    // Covers both a refusal and a dismissed dialog.
    if (answer != true) return;
    // Works on the settings as they are when the answer comes; theme mode, pure black and text
    // scale keep their values.
    store([](models::ThemeProps& t) {
      t.primaryColor = kDefaultSeed;
      t.schemeVariant = enums::SchemeVariant::tonalSpot;
      t.primaryColors = models::defaultThemeProps().primaryColors;
    });
  });
}

void ThemeController::deleteMarked() {
  if (!marked_ || !hooks_.confirm) return;
  // Copied before asking, so the colour in question is the one deleted even if the mark changes
  // while the dialog is open.
  const std::int64_t color = *marked_;
  const QString message = l10n::appLocalizations().deleteTip(text(QStringLiteral("colorSchemes")));
  hooks_.confirm(message).then(this, [this, color](std::optional<bool> answer) {
    if (answer != true) return;
    theme_.updateState([color](const models::ThemeProps& t) { return withoutColor(t, color); });
    setMarked(std::nullopt);
  });
}

void ThemeController::addColor(const QVariant& argb) {
  if (!argb.isValid() || argb.isNull()) return;
  bool ok = false;
  // Read as a double because opaque colours exceed a signed 32-bit int: 0xFF1976D2 is
  // 4,279,858,898. A double holds such values exactly.
  const double value = argb.toDouble(&ok);
  if (!ok || value < 0 || value > 0xFFFFFFFFu) return;
  const auto color = static_cast<std::int64_t>(value);
  // Swatches are found by value, so two equal colours could not be told apart by selectedIndex()
  // or markedIndex().
  if (std::ranges::find(theme().primaryColors, color) != theme().primaryColors.end()) {
    if (hooks_.notify) hooks_.notify(l10n::appLocalizations().existsTip(text(QStringLiteral("colorSchemes"))));
    return;
  }
  store([color](models::ThemeProps& t) { t.primaryColors.push_back(color); });
}

void ThemeController::setPureBlack(bool on) {
  store([on](models::ThemeProps& t) { t.pureBlack = on; });
}

void ThemeController::setTextScaleEnabled(bool on) {
  store([on](models::ThemeProps& t) { t.textScale.enable = on; });
}

void ThemeController::setTextScale(double scale) {
  // While scaling is off the stored scale stays as it was, ready for when it is turned on again.
  if (!theme().textScale.enable) return;
  // Limits the scale to 80% to 140%: 2.0 is stored as 1.4.
  const double clamped = std::clamp(scale, 0.8, 1.4);
  store([clamped](models::ThemeProps& t) { t.textScale.scale = clamped; });
}

}  // namespace app::views::theme
