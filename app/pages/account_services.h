#pragma once

// What the account pages (sign-in, registration, password reset and change)
// reach outside themselves: the panel client, the host discovery, the app
// controller's steps around a session, the stored entries, the navigator and
// the toasts. The app installs its own once; tests hand fakes to each page.

#include <QCoreApplication>
#include <QFuture>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "app/chat/chat_target.h"
#include "app/models/common.h"

namespace app::common {
class Navigator;
class Preferences;
class Scheduler;
}  // namespace app::common

namespace app::pages {

using Json = nlohmann::ordered_json;
template <class T>
using Result = models::Result<T>;

/// The panel operations of the account pages. Failures carry the text the
/// user reads.
class AccountApi {
 public:
  virtual ~AccountApi() = default;
  /// Puts the saved session token into the client.
  virtual void loadSavedToken() = 0;
  virtual bool hasToken() const = 0;
  /// Signs in; on success the client holds and has saved the new token.
  virtual QFuture<Result<void>> login(const std::string& email, const std::string& password) = 0;
  /// Whether the panel accepts the held token (the account record is fetched and dropped).
  virtual QFuture<Result<void>> checkSession() = 0;
  /// Forgets the token, in the client and in the store.
  virtual void clearSavedToken() = 0;
  /// The "data" of the panel's guest configuration.
  virtual QFuture<Result<Json>> fetchEmailWhitelistConfig() = 0;
  virtual QFuture<Result<void>> sendEmailVerify(const std::string& email) = 0;
  /// `emailCode` none sends an empty code.
  virtual QFuture<Result<void>> registerAccount(const std::string& email, const std::optional<std::string>& emailCode,
                                                const std::string& inviteCode, const std::string& password) = 0;
  virtual QFuture<Result<void>> resetPassword(const std::string& email, const std::string& emailCode,
                                              const std::string& password) = 0;
  virtual QFuture<Result<void>> changePassword(const std::string& oldPassword, const std::string& newPassword) = 0;
};

/// The remote configuration and panel host discovery, as the sign-in page reads it.
class HostDiscovery {
 public:
  virtual ~HostDiscovery() = default;
  /// Fetches the configuration and probes the hosts; true when a host became
  /// the API base. Never fails.
  virtual QFuture<bool> checkAvailability() = 0;
  /// The outcome of the last run: "CONFIG_ERROR", "API_HOST_ERROR", "UNKNOWN_ERROR", or none.
  virtual std::optional<std::string> errorCode() const = 0;
  /// The API base in force; empty when no host is known.
  virtual std::string apiBaseUrl() const = 0;
  /// The chat value of the cached remote configuration; none without one.
  virtual std::optional<std::string> chatValue() const = 0;
};

/// Where a customer-service chat value leads (the chat package's choice).
using ChatTarget = chat::ChatTarget;

/// The app controller's steps around a session.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  /// Starts rebuilding the tray menu; not waited for.
  virtual void updateTray() = 0;
  /// Makes the dashboard the page the home frame shows.
  virtual void showDashboard() = 0;
  /// Whether the stored settings hold a profile with this id.
  virtual bool hasProfile(const std::string& id) const = 0;
  /// Removes the profile and its files; the failure's text, empty on success.
  virtual QFuture<std::string> deleteProfile(const std::string& id) = 0;
  /// Pushes the customer-service chat page of `target` (with the account
  /// records it carries, none from the sign-in page).
  virtual void openChat(const ChatTarget& target) = 0;
};

struct PageServices {
  AccountApi* api = nullptr;
  HostDiscovery* discovery = nullptr;
  SessionHooks* hooks = nullptr;
  /// The e-mail and the option boxes; the remembered password goes to the
  /// app's keychain (`common::secretVault()`).
  common::Preferences* preferences = nullptr;
  common::Navigator* navigator = nullptr;
  common::Scheduler* scheduler = nullptr;
  /// Shows a short message (a snack bar) over whatever page is shown.
  std::function<void(const QString&)> notify;
  /// The clipboard's plain text; none when it holds none.
  std::function<std::optional<QString>()> clipboardText;

  /// Whether every service is there (a page in a view test may have none).
  bool complete() const { return api && discovery && hooks && preferences && navigator && scheduler && notify; }
};

/// The services pages made by the views take; set once by the app.
void installPageServices(PageServices services);
const PageServices& pageServices();

/// The keychain entry of the remembered sign-in password.
inline constexpr const char* kPasswordSecret = "password";

/// A failure text as the account forms show it: every "Exception: " removed.
QString shownError(const std::string& text);

/// Runs `fn` with `f`'s result on the event loop once `f` has finished.
/// `fn` checks itself that its page is still there.
template <class T, class F>
void whenDone(QFuture<T> f, F fn) {
  f.then(QCoreApplication::instance(), std::move(fn));
}

}  // namespace app::pages
