#pragma once

// The sign-in page's state and flows: the stored entries into the form, the
// host discovery with its error box and retry, the session restore with the
// saved token, the sign-in from the form, and the customer-service dispatch.
// The QML page binds to it and forwards its presses; one controller lives as
// long as its page.

#include <QObject>
#include <QString>

#include <optional>
#include <string>

#include "app/pages/account_services.h"

namespace app::pages {

/// The icon role of the error box for a discovery outcome: "settings-suggest",
/// "cloud-off" or "error-outline".
QString errorIconFor(const std::optional<std::string>& code);
/// The error text for a discovery outcome.
QString errorTextFor(const std::optional<std::string>& code);

class LoginPageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
  Q_PROPERTY(bool isLoadingConfig READ isLoadingConfig NOTIFY changed)
  Q_PROPERTY(bool showRefreshButton READ showRefreshButton NOTIFY changed)
  Q_PROPERTY(bool obscurePassword READ obscurePassword NOTIFY changed)
  Q_PROPERTY(bool autoLoginEnabled READ autoLoginEnabled WRITE setAutoLoginEnabled NOTIFY changed)
  Q_PROPERTY(bool rememberAccount READ rememberAccount WRITE setRememberAccount NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorIcon READ errorIcon NOTIFY changed)
  Q_PROPERTY(bool isAutoLoggingIn READ isAutoLoggingIn NOTIFY changed)
  Q_PROPERTY(bool configLoaded READ configLoaded NOTIFY changed)
  Q_PROPERTY(QString buttonKind READ buttonKind NOTIFY changed)
  Q_PROPERTY(bool showCustomerService READ showCustomerService NOTIFY changed)
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)

 public:
  /// A controller on the app's installed services (the page made by the views).
  explicit LoginPageController(QObject* parent = nullptr);
  explicit LoginPageController(PageServices services, QObject* parent = nullptr);

  QString email() const { return email_; }
  void setEmail(const QString& v);
  QString password() const { return password_; }
  void setPassword(const QString& v);
  bool isLoading() const { return isLoading_; }
  bool isLoadingConfig() const { return isLoadingConfig_; }
  bool showRefreshButton() const { return showRefreshButton_; }
  bool obscurePassword() const { return obscurePassword_; }
  bool autoLoginEnabled() const { return autoLoginEnabled_; }
  bool rememberAccount() const { return rememberAccount_; }
  QString errorMessage() const;
  bool hasError() const { return configFailure_.has_value() || panelError_.has_value(); }
  /// Always from the discovery's last outcome, whatever put the text there.
  QString errorIcon() const;
  bool isAutoLoggingIn() const { return isAutoLoggingIn_; }
  bool autoLoginAttempted() const { return autoLoginAttempted_; }
  bool configLoaded() const { return configLoaded_; }
  bool credentialsLoaded() const { return credentialsLoaded_; }
  /// "loading" (spinner alone), "configLoading" (spinner and text) or "action".
  QString buttonKind() const;
  bool showCustomerService() const;
  QString emailError() const;
  QString passwordError() const;

  /// The box ticks; while one is ticked the other cannot be.
  void setAutoLoginEnabled(bool on);
  void setRememberAccount(bool on);
  /// The start-up: the saved token and the stored entries, then the discovery.
  Q_INVOKABLE void start();
  /// Loads the configuration and finds a host; also the retry button.
  Q_INVOKABLE void loadOssConfig();
  /// The sign-in from the form (button and Enter).
  Q_INVOKABLE void login();
  Q_INVOKABLE void toggleObscurePassword();
  Q_INVOKABLE void customerServiceTap();
  Q_INVOKABLE void navigateToRegister();
  Q_INVOKABLE void navigateToResetPassword();

 signals:
  void changed();

 private:
  void loadSavedCredentials();
  void checkAndAttemptAutoLogin();
  void finishAutoLogin();
  void signIn();
  void failLogin(const std::string& text);
  void clearError();
  void saveCredentials();
  void leaveForHome();

  PageServices s_;
  QString email_;
  QString password_;
  bool isLoading_ = false;
  bool isLoadingConfig_ = false;
  bool showRefreshButton_ = true;
  bool obscurePassword_ = true;
  bool autoLoginEnabled_ = false;
  bool rememberAccount_ = false;
  // The error shown: a failed discovery (its code; the text is read from the
  // message tables when shown, so it follows a language switch) or the
  // panel's own text of a failed sign-in.
  std::optional<std::optional<std::string>> configFailure_;
  std::optional<QString> panelError_;
  bool isAutoLoggingIn_ = false;
  bool autoLoginAttempted_ = false;
  bool configLoaded_ = false;
  bool credentialsLoaded_ = false;
  bool started_ = false;
  // Which fields the last sign-in press found empty; their messages are read
  // from the tables when shown.
  bool emailMissing_ = false;
  bool passwordMissing_ = false;
};

}  // namespace app::pages
