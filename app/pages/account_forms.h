#pragma once

// The registration, password-reset and change-password pages' state and
// flows. The two e-mail forms share the busy flag, the error box and the
// e-mail code button with its 60 s countdown; every field is checked only when
// the form is submitted.

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

#include "app/pages/account_services.h"

namespace app::pages {

/// The invite code in a copied text: the "code" of a hash-routed link's query,
/// then of a plain link's query, then the whole text when it is 4 to 32
/// letters, digits, "-" and "_"; none otherwise.
std::optional<QString> extractInviteCode(const QString& text);
/// The registration's e-mail check of the field text; empty when valid.
QString validateRegisterEmail(const QString& text, bool hasSuffixes);

/// The busy flag, the error box and the e-mail code button of a form.
class EmailCodeForm : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(bool countingDown READ countingDown NOTIFY changed)
  Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
  Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
  Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
  Q_PROPERTY(bool obscurePassword READ obscurePassword NOTIFY changed)

 public:
  EmailCodeForm(PageServices services, QObject* parent);

  bool busy() const { return busy_; }
  QString errorMessage() const { return error_.value_or(QString()); }
  bool hasError() const { return error_.has_value(); }
  bool countingDown() const { return countingDown_; }
  int secondsLeft() const { return secondsLeft_; }
  /// "Send", or while counting down the seconds left and "Seconds" with no blank.
  QString sendLabel() const;
  bool canSend() const { return !countingDown_ && !busy_; }
  bool obscurePassword() const { return obscurePassword_; }
  Q_INVOKABLE void toggleObscurePassword();
  /// Pops the page (the back arrow and "Back to login").
  Q_INVOKABLE void navigateToLogin();

 signals:
  void changed();

 protected:
  /// Asks the panel to mail a code to `email`; `emptyText` when it is empty.
  void sendCode(const std::string& email, const QString& emptyText);
  void setError(std::optional<QString> text);
  void setBusy(bool on);
  bool ready() const { return s_.complete(); }

  PageServices s_;

 private:
  void startCountDown();

  bool busy_ = false;
  std::optional<QString> error_;
  bool countingDown_ = false;
  int secondsLeft_ = 60;
  bool obscurePassword_ = true;
};

class RegisterPageController : public EmailCodeForm {
  Q_OBJECT
  Q_PROPERTY(QString emailField READ emailField WRITE setEmailField NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(QString inviteCode READ inviteCode WRITE setInviteCode NOTIFY changed)
  Q_PROPERTY(QString emailCode READ emailCode WRITE setEmailCode NOTIFY changed)
  Q_PROPERTY(bool loadingConfig READ loadingConfig NOTIFY changed)
  Q_PROPERTY(bool verificationRequired READ verificationRequired NOTIFY changed)
  Q_PROPERTY(bool inviteRequired READ inviteRequired NOTIFY changed)
  Q_PROPERTY(QStringList suffixes READ suffixes NOTIFY changed)
  Q_PROPERTY(QString selectedSuffix READ selectedSuffix WRITE selectSuffix NOTIFY changed)
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
  Q_PROPERTY(QString inviteError READ inviteError NOTIFY changed)
  Q_PROPERTY(QString codeError READ codeError NOTIFY changed)

 public:
  explicit RegisterPageController(QObject* parent = nullptr);
  explicit RegisterPageController(PageServices services, QObject* parent = nullptr);

  QString emailField() const { return emailField_; }
  /// The field's change handler: recomposes the address that is sent.
  void setEmailField(const QString& text);
  /// The address sent to the panel.
  QString email() const { return email_; }
  QString password() const { return password_; }
  void setPassword(const QString& v) { set(password_, v); }
  QString inviteCode() const { return inviteCode_; }
  void setInviteCode(const QString& v) { set(inviteCode_, v); }
  QString emailCode() const { return emailCode_; }
  void setEmailCode(const QString& v) { set(emailCode_, v); }
  bool loadingConfig() const { return loadingConfig_; }
  bool verificationRequired() const { return verificationRequired_; }
  bool inviteRequired() const { return inviteRequired_; }
  QStringList suffixes() const { return suffixes_; }
  QString selectedSuffix() const { return selectedSuffix_.value_or(QString()); }
  void selectSuffix(const QString& suffix);
  QString emailError() const { return emailError_; }
  QString passwordError() const { return passwordError_; }
  QString inviteError() const { return inviteError_; }
  QString codeError() const { return codeError_; }

  /// Opening: the guest configuration and the clipboard, side by side.
  Q_INVOKABLE void start();
  Q_INVOKABLE void sendEmailCode();
  Q_INVOKABLE void submit();

 signals:
  /// A success to show in the page's own green snack bar; without a page
  /// listening it goes to the app's notices instead.
  void successShown(const QString& text);

 private:
  void set(QString& field, const QString& v);
  void applyConfig(const Json& data);
  void checkClipboard();
  void signInAfterRegistration();

  QString emailField_;
  QString email_;
  QString localPart_;
  QString password_;
  QString inviteCode_;
  QString emailCode_;
  bool loadingConfig_ = true;
  bool verificationRequired_ = false;
  bool inviteRequired_ = false;
  QStringList suffixes_;
  std::optional<QString> selectedSuffix_;
  QString emailError_;
  QString passwordError_;
  QString inviteError_;
  QString codeError_;
  bool started_ = false;
};

class ResetPasswordPageController : public EmailCodeForm {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString emailCode READ emailCode WRITE setEmailCode NOTIFY changed)
  Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY changed)
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(QString codeError READ codeError NOTIFY changed)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)

 public:
  explicit ResetPasswordPageController(QObject* parent = nullptr);
  explicit ResetPasswordPageController(PageServices services, QObject* parent = nullptr);

  QString email() const { return email_; }
  void setEmail(const QString& v);
  QString emailCode() const { return emailCode_; }
  void setEmailCode(const QString& v);
  QString newPassword() const { return newPassword_; }
  void setNewPassword(const QString& v);
  QString emailError() const { return emailError_; }
  QString codeError() const { return codeError_; }
  QString passwordError() const { return passwordError_; }

  Q_INVOKABLE void sendEmailCode();
  Q_INVOKABLE void submit();

 private:
  QString email_;
  QString emailCode_;
  QString newPassword_;
  QString emailError_;
  QString codeError_;
  QString passwordError_;
};

class ChangePasswordPageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString currentPassword READ currentPassword WRITE setCurrentPassword NOTIFY changed)
  Q_PROPERTY(QString newPassword READ newPassword WRITE setNewPassword NOTIFY changed)
  Q_PROPERTY(QString confirmPassword READ confirmPassword WRITE setConfirmPassword NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString currentError READ currentError NOTIFY changed)
  Q_PROPERTY(QString newError READ newError NOTIFY changed)
  Q_PROPERTY(QString confirmError READ confirmError NOTIFY changed)

 public:
  explicit ChangePasswordPageController(QObject* parent = nullptr);
  explicit ChangePasswordPageController(PageServices services, QObject* parent = nullptr);

  QString currentPassword() const { return current_; }
  void setCurrentPassword(const QString& v);
  QString newPassword() const { return new_; }
  void setNewPassword(const QString& v);
  QString confirmPassword() const { return confirm_; }
  void setConfirmPassword(const QString& v);
  bool loading() const { return loading_; }
  QString currentError() const { return currentError_; }
  QString newError() const { return newError_; }
  QString confirmError() const { return confirmError_; }

  /// Checks the three fields, changes the password and signs the user out.
  Q_INVOKABLE void submit();

 signals:
  void changed();

 private:
  void signOut();

  PageServices s_;
  QString current_;
  QString new_;
  QString confirm_;
  bool loading_ = false;
  QString currentError_;
  QString newError_;
  QString confirmError_;
};

}  // namespace app::pages
