#pragma once

// The decisions of the app's dialogs: the size of the common dialog's content
// box, the input dialog's reset button and submit, and the add dialog's
// validation and result. Validators of the page run in the view and hand
// their error text (empty for none) in here.

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QVariant>

#include <optional>

namespace app::widgets {

/// The content box of the common dialog: the view size less 40 each way, at most 300 wide and 500 high.
QSizeF dialogContentSize(double viewWidth, double viewHeight);

class InputDialogState final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool showReset READ showReset CONSTANT)
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

 public:
  /// The reset button shows when a reset value is given and differs from `value` when the dialog opens.
  InputDialogState(const QString& value, std::optional<QString> resetValue, QObject* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  bool showReset() const { return showReset_; }
  QString errorText() const { return error_; }

  /// The validator's answer for an edit of the text: shown under the field
  /// (or cleared) at once, before any submit.
  Q_INVOKABLE void check(const QString& validatorError);
  /// Submit with the validator's answer for the current text: closes (emits
  /// `closed` with the text) only when it reports no error.
  Q_INVOKABLE bool submit(const QString& validatorError);
  /// Closes with the reset value.
  Q_INVOKABLE void reset();

 signals:
  void textChanged();
  void errorTextChanged();
  void closed(const QVariant& result);

 private:
  QString text_;
  std::optional<QString> resetValue_;
  bool showReset_;
  QString error_;
};

/// Rule K and rule V of the add dialog: the field's own error when it has
/// one, else the empty-field message naming the field ("Value cannot be
/// empty"), else none (the empty text).
QString addDialogFieldError(const QString& text, const QString& ownError, bool keyField);

class AddDialogState final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasKey READ hasKey CONSTANT)

 public:
  explicit AddDialogState(bool hasKey, QObject* parent = nullptr) : QObject(parent), hasKey_(hasKey) {}
  bool hasKey() const { return hasKey_; }
  Q_INVOKABLE QString keyError(const QString& text, const QString& ownError) const {
    return addDialogFieldError(text, ownError, true);
  }
  Q_INVOKABLE QString valueError(const QString& text, const QString& ownError) const {
    return addDialogFieldError(text, ownError, false);
  }
  /// Confirm: with no error, closes with the value text, or the pair [key, value]
  /// when there is a key field; returns whether it closed.
  Q_INVOKABLE bool submit(const QString& key, const QString& keyOwnError, const QString& value,
                          const QString& valueOwnError);

 signals:
  void closed(const QVariant& result);

 private:
  bool hasKey_;
};

}  // namespace app::widgets
