/*
 * Carries out the account operations by forwarding them to the panel client and cutting the
 * answers down to what the pages need. Login, session check and registration lose their data
 * through outcome(), the password change has its own success rule, and the other results pass
 * through unchanged.
 */
#include "app/pages/panel_account_api.h"

#include "app/api/panel_client.h"

namespace app::pages {

namespace {
/// The outcome alone of a result that carries data.
template <class T>
QFuture<Result<void>> outcome(QFuture<Result<T>> f) {
  // Keeps the error text and drops the data. No context object is given, so the continuation uses
  // nothing but its argument.
  return f.then([](const Result<T>& r) { return r ? Result<void>() : Result<void>::error(r.error()); });
}
}  // namespace

void PanelAccountApi::loadSavedToken() { client_.loadSavedToken(); }

bool PanelAccountApi::hasToken() const { return client_.token().has_value(); }

QFuture<Result<void>> PanelAccountApi::login(const std::string& email, const std::string& password) {
  return outcome(client_.login(email, password));
}

QFuture<Result<void>> PanelAccountApi::checkSession() { return outcome(client_.fetchUserInfo()); }

void PanelAccountApi::clearSavedToken() { client_.clearSavedToken(); }

QFuture<Result<Json>> PanelAccountApi::fetchEmailWhitelistConfig() { return client_.fetchEmailWhitelistConfig(); }

QFuture<Result<void>> PanelAccountApi::sendEmailVerify(const std::string& email) {
  return client_.sendEmailVerify(email);
}

QFuture<Result<void>> PanelAccountApi::registerAccount(const std::string& email,
                                                       const std::optional<std::string>& emailCode,
                                                       const std::string& inviteCode, const std::string& password) {
  return outcome(client_.registerAccount(email, emailCode, inviteCode, password));
}

QFuture<Result<void>> PanelAccountApi::resetPassword(const std::string& email, const std::string& emailCode,
                                                     const std::string& password) {
  return client_.resetPassword(email, emailCode, password);
}

QFuture<Result<void>> PanelAccountApi::changePassword(const std::string& oldPassword, const std::string& newPassword) {
  return client_.changePassword(oldPassword, newPassword).then([](const Result<bool>& r) {
    // An answer without an error is not enough: the data must be true as well. A successful result
    // holding false, or no data, becomes an error with the fixed text below, while a failed one
    // keeps its own error.
    if (r && r.data == true) return Result<void>();
    return Result<void>::error(r ? std::string("修改密码失败") : r.error());
  });
}

}  // namespace app::pages
