/*
 * Runs the registration, password-reset and password-change forms: setters store what is typed and
 * emit changed, and submit fills the field errors, stops if one is set, and otherwise starts an
 * asynchronous panel call whose reply updates the form. The first two forms share a base whose
 * busy flag covers both mailing a code and submitting, so one blocks the other. Replies and timer
 * ticks hold the controller through a QPointer and do nothing to it once the page is gone.
 * Registration goes on to store the credentials and sign in, while a password change goes on to
 * drop the "data" profile and sign out.
 */
#include "app/pages/account_forms.h"

#include <QMetaMethod>

#include <QPointer>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "app/common/base/secret_store.h"
#include "app/common/navigator.h"
#include "app/common/preferences.h"
#include "app/common/print.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"

namespace app::pages {

using namespace std::chrono_literals;
using common::Preferences;

namespace {

l10n::AppLocalizations& texts() { return l10n::appLocalizations(); }

/// The non-empty "code" of a query string; '+' reads as a blank, as in a form.
std::optional<QString> codeOfQuery(QString query) {
  // QUrlQuery leaves '+' alone, so it is rewritten before parsing: "code=a+b" becomes "a%20b" and
  // decodes to "a b". A real plus arrives as "%2B" and survives.
  query.replace('+', QStringLiteral("%20"));
  const QString code = QUrlQuery(query).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
  // A missing "code" and an empty one both read as an empty string here, so both let the caller
  // try its next source.
  if (code.isEmpty()) return std::nullopt;
  return code;
}

/// The text form of a JSON value: a text as it is, anything else as JSON.
QString textForm(const Json& v) {
  // Null must not reach dump(), which would give the text "null"; as an empty text it is skipped
  // by applyConfig.
  if (v.is_null()) return {};
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump());
}

/// Whether `v` is the number 1 (a text "1" or true is not).
bool isOne(const Json& v) { return v.is_number() && v.get<double>() == 1.0; }

}  // namespace

std::optional<QString> extractInviteCode(const QString& text) {
  // A hash-routed link: the query after the route.
  if (text.contains('#')) {
    const QStringList pieces = text.split('#');
    // For "#/register?code=AB12" pieces[1] is "/register?code=AB12" and parts[1] is "code=AB12".
    // The test for '?' guarantees that parts[1] exists; a second '#' or '?' ends the part that is
    // read.
    if (pieces.size() >= 2 && pieces[1].contains('?')) {
      const QStringList parts = pieces[1].split('?');
      if (auto code = codeOfQuery(parts[1])) return code;
    }
  }
  // A plain link.
  const QUrl url(text, QUrl::StrictMode);
  // Also reached by a hash link that gave no code. A bare code such as "ABCD1234" can parse as a
  // relative URL, but it has no query and falls through to the pattern below.
  if (url.isValid() && url.hasQuery()) {
    // Taken still encoded because codeOfQuery decodes it: an escaped "%26" or "%2B" inside the
    // code must not turn into a separator or a blank first.
    if (auto code = codeOfQuery(url.query(QUrl::FullyEncoded))) return code;
  }
  static const QRegularExpression bare(QStringLiteral("^[a-zA-Z0-9\\-_]+$"));
  const QString t = text.trimmed();
  // The anchored pattern takes the whole text or nothing, so a sentence fails on its blanks and a
  // link on its ':' and '/'; "abc" fails on its length.
  if (t.size() >= 4 && t.size() <= 32 && bare.match(t).hasMatch()) return t;
  return std::nullopt;
}

QString validateRegisterEmail(const QString& text, bool hasSuffixes) {
  if (text.isEmpty()) return texts().emailInput();
  if (!hasSuffixes) {
    static const QRegularExpression full(QStringLiteral("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$"));
    return full.match(text).hasMatch() ? QString() : texts().pleaseInputEmail();
  }
  // With a suffix list the domain comes from the drop-down, so only the part before "@" matters:
  // "bob" and "bob@x" pass, "@x" asks for input and "a@b@c" is an error. split returns at least
  // one piece, so pieces[0] exists.
  const QStringList pieces = text.split('@');
  if (pieces[0].isEmpty()) return texts().emailInput();
  if (pieces.size() > 2) return texts().emailInputError();
  return {};
}

// ---- the e-mail code button ------------------------------------------------

EmailCodeForm::EmailCodeForm(PageServices services, QObject* parent) : QObject(parent), s_(std::move(services)) {
  // sendLabel is built from the translated texts when it is read, so a language change has to
  // announce changed for the button to be redrawn.
  l10n::followLocale(this, &EmailCodeForm::changed);
}

QString EmailCodeForm::sendLabel() const {
  if (countingDown_) return QString::number(secondsLeft_) + texts().seconds();
  return texts().send();
}

void EmailCodeForm::toggleObscurePassword() {
  obscurePassword_ = !obscurePassword_;
  emit changed();
}

void EmailCodeForm::navigateToLogin() {
  if (s_.navigator) s_.navigator->pop();
}

void EmailCodeForm::setError(std::optional<QString> text) {
  error_ = std::move(text);
  emit changed();
}

void EmailCodeForm::setBusy(bool on) {
  busy_ = on;
  emit changed();
}

// Repeats the canSend conditions, so a call that bypasses the button cannot send twice. An empty
// address only sets the error: no request goes out and no countdown starts.
void EmailCodeForm::sendCode(const std::string& email, const QString& emptyText) {
  if (countingDown_ || busy_ || !ready()) return;
  if (email.empty()) return setError(emptyText);
  // The members are set directly instead of through setBusy and setError, so that one changed
  // covers both.
  busy_ = true;
  error_.reset();
  emit changed();
  whenDone(s_.api->sendEmailVerify(email), [self = QPointer(this)](const Result<void>& r) {
    if (!self) return;
    // The countdown starts only once the panel has accepted the request; after a failure the
    // button is usable again as soon as busy_ is cleared below.
    if (r) {
      self->countingDown_ = true;
      self->secondsLeft_ = 60;
      self->startCountDown();
      self->s_.notify(texts().emailCodeSendSuccess());
    } else {
      self->error_ = shownError(r.error());
    }
    self->busy_ = false;
    emit self->changed();
  });
}

void EmailCodeForm::startCountDown() {
  // A chain of one-shot ticks; a page that is gone ends it.
  s_.scheduler->start(1s, [self = QPointer(this)] {
    if (!self) return;
    // Starting at 60, sixty ticks bring the count to 0, which stays shown for one more second; the
    // next tick unlocks the button and starts no further one. The next successful send sets the
    // count back to 60.
    if (self->secondsLeft_ > 0) {
      --self->secondsLeft_;
      self->startCountDown();
    } else {
      self->countingDown_ = false;
    }
    emit self->changed();
  });
}

// ---- registration ----------------------------------------------------------

RegisterPageController::RegisterPageController(QObject* parent) : RegisterPageController(pageServices(), parent) {}

RegisterPageController::RegisterPageController(PageServices services, QObject* parent)
    : EmailCodeForm(std::move(services), parent) {}

// `field` is one of this object's own members. Setting an equal value emits nothing, which keeps a
// two-way bound text field from echoing its own change.
void RegisterPageController::set(QString& field, const QString& v) {
  if (field == v) return;
  field = v;
  emit changed();
}

void RegisterPageController::setEmailField(const QString& text) {
  emailField_ = text;
  if (suffixes_.isEmpty() || !selectedSuffix_) {
    email_ = localPart_ = text.trimmed();
  } else {
    // Whatever follows an "@" is dropped: the suffix is chosen in the drop-down.
    localPart_ = text.section('@', 0, 0).trimmed();
    email_ = localPart_ + *selectedSuffix_;
  }
  emit changed();
}

// Rebuilds the address from the kept local part, so changing the suffix needs no retyping.
void RegisterPageController::selectSuffix(const QString& suffix) {
  selectedSuffix_ = suffix;
  email_ = localPart_ + suffix;
  emit changed();
}

void RegisterPageController::start() {
  // A second call neither fetches the configuration nor reads the clipboard again. The path
  // without services leaves started_ false, so a later call can still do the full start.
  if (started_) return;
  if (!ready()) {
    // No services (a view test): the plain form.
    loadingConfig_ = false;
    emit changed();
    return;
  }
  started_ = true;
  whenDone(s_.api->fetchEmailWhitelistConfig(), [self = QPointer(this)](const Result<Json>& r) {
    if (!self) return;
    // On failure the defaults stand: a plain e-mail field, with neither a mailed code nor an
    // invite code required. loadingConfig_ ends either way, or the page would stay in its loading
    // state.
    if (r && r->is_object()) self->applyConfig(*r);
    else self->setError(QStringLiteral("获取配置失败，请稍后重试"));
    self->loadingConfig_ = false;
    emit self->changed();
  });
  checkClipboard();
}

// `data` must be an object, which start checks. Each key is tested with contains first, because
// indexing a const JSON object by a missing key is undefined.
void RegisterPageController::applyConfig(const Json& data) {
  // A missing flag counts as off, and so do true and the text "1"; only a numeric 1 turns the
  // requirement on.
  verificationRequired_ = data.contains("is_email_verify") && isOne(data["is_email_verify"]);
  inviteRequired_ = data.contains("is_invite_force") && isOne(data["is_invite_force"]);
  suffixes_.clear();
  // Without an array the list stays empty, which switches setEmailField and the e-mail check to
  // full addresses.
  if (data.contains("email_whitelist_suffix") && data["email_whitelist_suffix"].is_array()) {
    for (const Json& entry : data["email_whitelist_suffix"]) {
      const QString t = textForm(entry);
      if (!t.isEmpty()) suffixes_.push_back(t);
    }
  }
  selectedSuffix_ = suffixes_.isEmpty() ? std::nullopt : std::optional<QString>(suffixes_.front());
}

void RegisterPageController::checkClipboard() {
  if (!s_.clipboardText) return;
  const std::optional<QString> text = s_.clipboardText();
  if (!text || text->trimmed().isEmpty()) return;
  const std::optional<QString> code = extractInviteCode(text->trimmed());
  if (!code) return;
  // The code is copied into the closure because the local is gone when the timer fires half a
  // second later.
  s_.scheduler->start(500ms, [self = QPointer(this), code = *code] {
    if (!self) return;
    self->inviteCode_ = code;
    emit self->changed();
    const QString text = texts().inviteCodeAutoFilled() + ": " + code;
    // A signal without a receiver is simply lost, so the connection is asked for first to decide
    // where the message goes.
    if (self->isSignalConnected(QMetaMethod::fromSignal(&RegisterPageController::successShown)))
      emit self->successShown(text);
    else
      self->s_.notify(text);
  });
}

void RegisterPageController::sendEmailCode() { sendCode(email_.toStdString(), texts().emailInput()); }

void RegisterPageController::submit() {
  if (busy() || !ready()) return;
  auto& t = texts();
  // All four checks run before the return, so the user sees every problem at once; an empty text
  // clears the error of an earlier attempt. The check reads the typed field, while the request
  // sends the composed email_.
  emailError_ = validateRegisterEmail(emailField_, !suffixes_.isEmpty());
  // Seven characters fail and eight pass, counted in UTF-16 units as QString does.
  passwordError_ = password_.isEmpty()     ? t.pleaseInputPassword()
                   : password_.size() < 8 ? t.passwordInputMustBeAtLeast8Characters()
                                           : QString();
  inviteError_ = inviteRequired_ && inviteCode_.isEmpty() ? t.inviteCodeInputRequiredDesc() : QString();
  codeError_ = verificationRequired_ && emailCode_.isEmpty() ? t.pleaseInputEmailCode() : QString();
  emit changed();
  if (!emailError_.isEmpty() || !passwordError_.isEmpty() || !inviteError_.isEmpty() || !codeError_.isEmpty()) return;

  setBusy(true);
  setError(std::nullopt);
  // Without required verification no code is passed at all, even if one was typed. The invite code
  // is passed in either case, possibly empty.
  const std::optional<std::string> code =
      verificationRequired_ ? std::optional<std::string>(emailCode_.toStdString()) : std::nullopt;
  whenDone(s_.api->registerAccount(email_.toStdString(), code, inviteCode_.toStdString(), password_.toStdString()),
           [self = QPointer(this)](const Result<void>& r) {
             if (!self) return;
             if (!r) {
               self->setError(shownError(r.error()));
               return self->setBusy(false);
             }
             // Remembered as a sign-in with "Remember me" would be, for the sign-in page's form.
             Preferences& p = *self->s_.preferences;
             // Each step runs only if the write before it succeeded, so a failed e-mail write
             // stores no password, and the first error is the one shown. By then the account
             // already exists on the panel, but no sign-in is tried.
             common::PreferenceWrite w = p.setString(Preferences::kEmail, self->email_.toStdString());
             if (w) common::secretVault().put(kPasswordSecret, self->password_.toStdString());
             if (w) w = p.setBool(Preferences::kAutoLogin, false);
             if (w) w = p.setBool(Preferences::kRememberAccount, true);
             if (!w) {
               self->setError(shownError(w.error()));
               return self->setBusy(false);
             }
             // busy stays on across both requests, and the sign-in's reply clears it; clearing it
             // here would allow a second registration in between.
             self->signInAfterRegistration();
           });
}

// Expects to be called from submit's reply, with the services present and busy set, and checks
// neither.
void RegisterPageController::signInAfterRegistration() {
  whenDone(s_.api->login(email_.toStdString(), password_.toStdString()), [self = QPointer(this)](const Result<void>& r) {
    if (!self) return;
    // The account exists either way; a failed sign-in leaves the user here.
    if (r) self->s_.navigator->replaceAll(QStringLiteral("/home"));
    else self->setError(shownError(r.error()));
    self->setBusy(false);
  });
}

// ---- password reset --------------------------------------------------------

ResetPasswordPageController::ResetPasswordPageController(QObject* parent)
    : ResetPasswordPageController(pageServices(), parent) {}

ResetPasswordPageController::ResetPasswordPageController(PageServices services, QObject* parent)
    : EmailCodeForm(std::move(services), parent) {}

void ResetPasswordPageController::setEmail(const QString& v) {
  email_ = v;
  emit changed();
}
void ResetPasswordPageController::setEmailCode(const QString& v) {
  emailCode_ = v;
  emit changed();
}
void ResetPasswordPageController::setNewPassword(const QString& v) {
  newPassword_ = v;
  emit changed();
}

void ResetPasswordPageController::sendEmailCode() { sendCode(email_.toStdString(), texts().pleaseInputEmail()); }

// The fields are checked only for being empty, so a malformed address goes to the panel as typed
// and a refusal comes back in the error box with the fields kept.
void ResetPasswordPageController::submit() {
  if (busy() || !ready()) return;
  auto& t = texts();
  emailError_ = email_.isEmpty() ? t.pleaseInputEmail() : QString();
  codeError_ = emailCode_.isEmpty() ? t.pleaseInputEmailCode() : QString();
  // The field's own label is its message; any length passes.
  passwordError_ = newPassword_.isEmpty() ? t.newPassword() : QString();
  emit changed();
  if (!emailError_.isEmpty() || !codeError_.isEmpty() || !passwordError_.isEmpty()) return;
  setBusy(true);
  setError(std::nullopt);
  whenDone(s_.api->resetPassword(email_.toStdString(), emailCode_.toStdString(), newPassword_.toStdString()),
           [self = QPointer(this)](const Result<void>& r) {
             if (!self) return;
             if (r) {
               // The toast outlives the page: it stays over the sign-in page.
               self->s_.notify(texts().resetPasswordSuccess());
               self->s_.navigator->pop();
             } else {
               self->setError(shownError(r.error()));
             }
             self->setBusy(false);
           });
}

// ---- password change -------------------------------------------------------

ChangePasswordPageController::ChangePasswordPageController(QObject* parent)
    : ChangePasswordPageController(pageServices(), parent) {}

// This form mails no code, so it does not build on EmailCodeForm: it has its own loading_ flag and
// reports failures as notices instead of in an error box.
ChangePasswordPageController::ChangePasswordPageController(PageServices services, QObject* parent)
    : QObject(parent), s_(std::move(services)) {}

void ChangePasswordPageController::setCurrentPassword(const QString& v) {
  current_ = v;
  emit changed();
}
void ChangePasswordPageController::setNewPassword(const QString& v) {
  new_ = v;
  emit changed();
}
void ChangePasswordPageController::setConfirmPassword(const QString& v) {
  confirm_ = v;
  emit changed();
}

void ChangePasswordPageController::submit() {
  if (loading_ || !s_.complete()) return;
  auto& t = texts();
  // Compared and sent as typed: blanks count.
  currentError_ = current_.isEmpty() ? t.pleaseInputCurrentPassword() : QString();
  // Five characters fail and six pass. The confirmation below is compared with new_ even when new_
  // itself was refused, so both errors can show together.
  newError_ = new_.isEmpty()     ? t.pleaseInputNewPassword()
              : new_.size() < 6 ? t.passwordLengthCannotBeLessThan6()
                                : QString();
  confirmError_ = confirm_.isEmpty()   ? t.confirmNewPassword()
                  : confirm_ != new_ ? t.inputNewPasswordAgainError()
                                     : QString();
  emit changed();
  if (!currentError_.isEmpty() || !newError_.isEmpty() || !confirmError_.isEmpty()) return;
  // Stays set through the password change, the profile's deletion and the sign-out, and blocks a
  // second submit throughout; signOut or the failure branch clears it.
  loading_ = true;
  emit changed();
  whenDone(s_.api->changePassword(current_.toStdString(), new_.toStdString()),
           [self = QPointer(this)](const Result<void>& r) {
             if (!self) return;
             if (!r) {
               self->s_.notify(QString::fromStdString(r.error()));
               self->loading_ = false;
               emit self->changed();
               return;
             }
             self->s_.notify(texts().changePasswordSuccess());
             if (!self->s_.hooks->hasProfile("data")) return self->signOut();
             // A failed deletion is only logged and does not hold back the sign-out, since the
             // password has already changed. The page may close during the deletion, so `self` is
             // tested again before signOut; the log line does not need it.
             whenDone(self->s_.hooks->deleteProfile("data"), [self](const std::string& failure) {
               if (failure.empty()) common::commonPrint().log("已清除订阅配置文件");
               else common::commonPrint().log("清除订阅配置失败: " + failure);
               if (self) self->signOut();
             });
           });
}

void ChangePasswordPageController::signOut() {
  // Signed out as after a sign-out, and the remembered e-mail and password go too.
  s_.api->clearSavedToken();
  Preferences& p = *s_.preferences;
  // Each write depends on the one before, and the stored password is overwritten only after the
  // e-mail was. The tray update and the move to "/" need both writes to succeed.
  common::PreferenceWrite w = p.setBool(Preferences::kAutoLogin, false);
  if (w) w = p.setString(Preferences::kEmail, "");
  if (w) common::secretVault().put(kPasswordSecret, "");
  if (!w) {
    s_.notify(QString::fromStdString(w.error()));
  } else {
    s_.hooks->updateTray();
    s_.navigator->replaceAll(QStringLiteral("/"));
  }
  loading_ = false;
  emit changed();
}

}  // namespace app::pages
