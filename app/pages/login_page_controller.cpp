/*
 * Drives the sign-in page from stored entries to the home page. start() reads the token and the
 * entries, then runs the host discovery; either step can trigger the one session restore, while
 * login() takes the form's way in. Results come back through whenDone callbacks that check a
 * QPointer, because the page may be gone by then. Both ways end in leaveForHome(), and the flags
 * for loading, restoring and errors are published through the single changed() signal.
 */
#include "app/pages/login_page_controller.h"

#include <QPointer>

#include "app/common/base/secret_store.h"
#include "app/common/navigator.h"
#include "app/common/preferences.h"
#include "app/l10n/app_localizations.h"

namespace app::pages {

using common::Preferences;

namespace {

// Stored as finished text in panelError_, so it stays the same after a language switch.
constexpr const char* kNoApiHost = "无法连接API服务器，请点击右上角刷新按钮重试";

}  // namespace

// A missing code equals neither literal and gets the general icon, as an unknown one does.
QString errorIconFor(const std::optional<std::string>& code) {
  if (code == "CONFIG_ERROR") return QStringLiteral("settings-suggest");
  if (code == "API_HOST_ERROR") return QStringLiteral("cloud-off");
  return QStringLiteral("error-outline");
}

QString errorTextFor(const std::optional<std::string>& code) {
  auto& t = l10n::appLocalizations();
  if (code == "CONFIG_ERROR") return t.cannotGetConfig();
  if (code == "API_HOST_ERROR") return t.cannotConnectApiHost();
  return t.cannotGetConfigError();
}

LoginPageController::LoginPageController(QObject* parent) : LoginPageController(pageServices(), parent) {}

LoginPageController::LoginPageController(PageServices services, QObject* parent)
    : QObject(parent), s_(std::move(services)) {
  // The messages are looked up when read, so a new locale needs only changed() to make QML read
  // them again.
  l10n::followLocale(this, &LoginPageController::changed);
}

// The outer optional tells that a discovery failed, the inner one carries its code, which may be
// missing. If both errors are set, the discovery's wins.
QString LoginPageController::errorMessage() const {
  if (configFailure_) return errorTextFor(*configFailure_);
  return panelError_.value_or(QString());
}

QString LoginPageController::emailError() const {
  return emailMissing_ ? l10n::appLocalizations().pleaseInputEmail() : QString();
}

QString LoginPageController::passwordError() const {
  return passwordMissing_ ? l10n::appLocalizations().pleaseInputPassword() : QString();
}

void LoginPageController::clearError() {
  configFailure_.reset();
  panelError_.reset();
}

// An equal value emits nothing, which keeps a two-way QML binding from looping. The empty-field
// message stays until the next login() press.
void LoginPageController::setEmail(const QString& v) {
  if (v == email_) return;
  email_ = v;
  emit changed();
}

void LoginPageController::setPassword(const QString& v) {
  if (v == password_) return;
  password_ = v;
  emit changed();
}

QString LoginPageController::errorIcon() const {
  return errorIconFor(s_.discovery ? s_.discovery->errorCode() : std::nullopt);
}

// Sign-in and restore outrank the configuration load, so a press during a load shows "loading",
// not "configLoading".
QString LoginPageController::buttonKind() const {
  if (isLoading_ || isAutoLoggingIn_) return QStringLiteral("loading");
  if (isLoadingConfig_ && !configLoaded_) return QStringLiteral("configLoading");
  return QStringLiteral("action");
}

bool LoginPageController::showCustomerService() const {
  if (!configLoaded_ || !s_.discovery) return false;
  const auto chat = s_.discovery->chatValue();
  return chat && !chat->empty();
}

void LoginPageController::setAutoLoginEnabled(bool on) {
  // The boxes exclude each other: a disabled box takes no change.
  if (on == autoLoginEnabled_ || (on && rememberAccount_)) return;
  autoLoginEnabled_ = on;
  emit changed();
}

// Unticking is not blocked by the other box; only ticking is.
void LoginPageController::setRememberAccount(bool on) {
  if (on == rememberAccount_ || (on && autoLoginEnabled_)) return;
  rememberAccount_ = on;
  emit changed();
}

void LoginPageController::toggleObscurePassword() {
  obscurePassword_ = !obscurePassword_;
  emit changed();
}

void LoginPageController::start() {
  // A page without services (a view test with none installed) stays a plain form.
  if (started_ || !s_.complete()) return;
  started_ = true;
  // Both reads are immediate here: the token first, so that a restore the
  // entries start always sees it.
  s_.api->loadSavedToken();
  // Must run before any restore: it sets credentialsLoaded_, without which
  // checkAndAttemptAutoLogin() returns at once.
  loadSavedCredentials();
  loadOssConfig();
}

// Fills the form and ticks at most one box, auto login winning over remember. After an earlier
// sign-in with neither box, the e-mail is empty but kHasLoggedInBefore is true, so the form opens
// empty with remember ticked.
void LoginPageController::loadSavedCredentials() {
  Preferences& p = *s_.preferences;
  const bool autoLogin = p.getBool(Preferences::kAutoLogin).value_or(false);
  const bool remember = p.getBool(Preferences::kRememberAccount).value_or(false);
  const std::string email = p.getString(Preferences::kEmail).value_or("");
  const std::string password = common::secretVault().get(kPasswordSecret).value_or("");
  const bool before = p.getBool(Preferences::kHasLoggedInBefore).value_or(false);

  if (!email.empty()) {
    email_ = QString::fromStdString(email);
    if (autoLogin) {
      autoLoginEnabled_ = true;
      rememberAccount_ = false;
    } else if (remember || before) {
      rememberAccount_ = true;
      autoLoginEnabled_ = false;
    }
  } else if (before) {
    rememberAccount_ = true;
    autoLoginEnabled_ = false;
  }
  // An earlier sign-in alone does not bring the password back; one of the two stored flags must be
  // true.
  if (!password.empty() && (autoLogin || remember)) password_ = QString::fromStdString(password);
  credentialsLoaded_ = true;
  // Incomplete entries rule out the restore for this page. The password counts here although the
  // restore never sends it.
  if (!autoLogin || email.empty() || password.empty()) autoLoginAttempted_ = true;
  emit changed();
  // A discovery of the app's start-up found a host before the page opened.
  if (!s_.discovery->apiBaseUrl().empty()) checkAndAttemptAutoLogin();
}

// A second call during a load is dropped. Each accepted one clears the error box and sets
// configLoaded_ back to false until the answer arrives.
void LoginPageController::loadOssConfig() {
  if (isLoadingConfig_ || !s_.complete()) return;
  isLoadingConfig_ = true;
  configLoaded_ = false;
  clearError();
  emit changed();
  whenDone(s_.discovery->checkAvailability(), [self = QPointer(this)](bool ok) {
    if (!self) return;
    self->isLoadingConfig_ = false;
    if (ok) {
      self->showRefreshButton_ = false;
      self->configLoaded_ = true;
    } else {
      // Assigning even a missing code sets the outer optional, so hasError() becomes true.
      self->configFailure_ = self->s_.discovery->errorCode();
      self->showRefreshButton_ = true;
      self->configLoaded_ = false;
    }
    emit self->changed();
    if (ok) self->checkAndAttemptAutoLogin();
  });
}

// Reached from the stored entries and from a finished discovery, in either order. isAutoLoggingIn_
// and autoLoginAttempted_ let the first caller through and stop the later one, so a page tries at
// most one restore.
void LoginPageController::checkAndAttemptAutoLogin() {
  if (!credentialsLoaded_ || isAutoLoggingIn_ || autoLoginAttempted_) return;
  isAutoLoggingIn_ = true;
  emit changed();
  const bool autoLogin = s_.preferences->getBool(Preferences::kAutoLogin).value_or(false);
  if (!autoLogin || !s_.api->hasToken() || s_.discovery->apiBaseUrl().empty()) {
    finishAutoLogin();
    return;
  }
  // The restore stands on the saved token alone; the stored password is never sent.
  AccountApi* api = s_.api;
  // api is captured apart from self so that a refused token is forgotten even when the page has
  // closed; it must therefore outlive the call.
  whenDone(api->checkSession(), [self = QPointer(this), api](const Result<void>& r) {
    if (!r) {
      // Refused or unreachable: silently forget the token so the next start does not try it again.
      api->clearSavedToken();
      if (self) self->finishAutoLogin();
      return;
    }
    if (!self) return;
    self->autoLoginAttempted_ = true;
    self->finishAutoLogin();
    // Last, with the flags already settled, because replacing the stack ends the sign-in page.
    self->leaveForHome();
  });
}

void LoginPageController::finishAutoLogin() {
  isAutoLoggingIn_ = false;
  autoLoginAttempted_ = true;
  emit changed();
}

void LoginPageController::leaveForHome() {
  s_.hooks->updateTray();
  s_.hooks->showDashboard();
  s_.navigator->replaceAll(QStringLiteral("/home"));
}

// Presses during a restore or a running sign-in are ignored. Both missing flags are set anew on
// each accepted press, so a field filled since then loses its message. Only emptiness is checked;
// a single space passes.
void LoginPageController::login() {
  if (isAutoLoggingIn_ || isLoading_ || !s_.complete()) return;
  emailMissing_ = email_.isEmpty();
  passwordMissing_ = password_.isEmpty();
  if (emailMissing_ || passwordMissing_) {
    emit changed();
    return;
  }
  isLoading_ = true;
  clearError();
  emit changed();
  if (!s_.discovery->apiBaseUrl().empty()) {
    signIn();
    return;
  }
  // No host known in this run: discover one first, leaving the page's own
  // configuration state as it is.
  whenDone(s_.discovery->checkAvailability(), [self = QPointer(this)](bool ok) {
    if (!self) return;
    if (!ok) return self->failLogin(kNoApiHost);
    self->signIn();
  });
}

// Expects isLoading_ to be set by login(); each outcome that finds the page alive clears it again.
void LoginPageController::signIn() {
  whenDone(s_.api->login(email_.toStdString(), password_.toStdString()), [self = QPointer(this)](const Result<void>& r) {
    if (!self) return;
    if (!r) return self->failLogin(r.error());
    self->saveCredentials();
    self->isLoading_ = false;
    emit self->changed();
    self->leaveForHome();
  });
}

void LoginPageController::failLogin(const std::string& text) {
  // errorMessage() prefers configFailure_, so one left by a discovery that failed during the
  // sign-in would hide this text.
  configFailure_.reset();
  panelError_ = shownError(text);
  isLoading_ = false;
  emit changed();
}

// With neither box ticked, empty strings overwrite the e-mail and password of an earlier sign-in.
// At most one of the two box flags is stored as true.
void LoginPageController::saveCredentials() {
  Preferences& p = *s_.preferences;
  const bool keep = autoLoginEnabled_ || rememberAccount_;
  // One after the other; a failing write ends the saving, the sign-in goes on.
  if (!p.setBool(Preferences::kHasLoggedInBefore, true)) return;
  if (!p.setString(Preferences::kEmail, keep ? email_.toStdString() : std::string())) return;
  common::secretVault().put(kPasswordSecret, keep ? password_.toStdString() : std::string());
  if (!p.setBool(Preferences::kAutoLogin, autoLoginEnabled_)) return;
  (void)p.setBool(Preferences::kRememberAccount, !autoLoginEnabled_ && rememberAccount_);
}

void LoginPageController::customerServiceTap() {
  if (!s_.complete()) return;
  if (!configLoaded_) return s_.notify(QStringLiteral("配置正在加载中，请稍后再试"));
  auto target = chat::chooseChat(s_.discovery->chatValue());
  // chooseChat() answers with either a text to show or a target to open, so past this line the
  // variant holds a ChatTarget.
  if (auto* refused = std::get_if<QString>(&target)) return s_.notify(*refused);
  s_.hooks->openChat(std::get<ChatTarget>(target));
}

void LoginPageController::navigateToRegister() {
  // Needs the navigator alone, so it works even when the other services are incomplete.
  if (s_.navigator) s_.navigator->pushNamed(QStringLiteral("/register"));
}

void LoginPageController::navigateToResetPassword() {
  if (s_.navigator) s_.navigator->pushNamed(QStringLiteral("/reset_password"));
}

}  // namespace app::pages
