/*
 * Turns field contents and validator texts into dialog results. Both submit methods treat an empty
 * error text as consent: they emit closed with the result and return true, otherwise they return
 * false and emit no result. The add dialog takes its errors from one shared rule for both fields.
 */
#include "app/widgets/dialogs.h"

#include <QStringList>

#include <algorithm>

#include "app/l10n/app_localizations.h"

namespace app::widgets {

QSizeF dialogContentSize(double viewWidth, double viewHeight) {
  // A 320 x 700 view gives 280 x 500, and a view under 40 wide gives width 0 rather than a
  // negative size.
  return {std::clamp(viewWidth - 40, 0.0, 300.0), std::clamp(viewHeight - 40, 0.0, 500.0)};
}

// Members initialise in declaration order, so resetValue_ must stay declared before showReset_,
// which reads it.
InputDialogState::InputDialogState(const QString& value, std::optional<QString> resetValue, QObject* parent)
    : QObject(parent), text_(value), resetValue_(std::move(resetValue)), showReset_(resetValue_ && *resetValue_ != value) {}

void InputDialogState::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  emit textChanged();
}

void InputDialogState::check(const QString& validatorError) {
  if (validatorError == error_) return;
  error_ = validatorError;
  emit errorTextChanged();
}

bool InputDialogState::submit(const QString& validatorError) {
  // Runs before the refusal, so a rejected submit also shows its error.
  check(validatorError);
  if (!validatorError.isEmpty()) return false;
  emit closed(text_);
  return true;
}

void InputDialogState::reset() {
  if (resetValue_) emit closed(*resetValue_);
}

QString addDialogFieldError(const QString& text, const QString& ownError, bool keyField) {
  if (!ownError.isEmpty()) return ownError;
  if (!text.isEmpty()) return {};
  const l10n::AppLocalizations texts;
  return texts.emptyTip(keyField ? texts.key() : texts.value());
}

bool AddDialogState::submit(const QString& key, const QString& keyOwnError, const QString& value,
                            const QString& valueOwnError) {
  // Without a key field the key is ignored, so an empty one cannot block the submit.
  const bool keyBad = hasKey_ && !keyError(key, keyOwnError).isEmpty();
  if (keyBad || !valueError(value, valueOwnError).isEmpty()) return false;
  emit closed(hasKey_ ? QVariant(QStringList{key, value}) : QVariant(value));
  return true;
}

}  // namespace app::widgets
