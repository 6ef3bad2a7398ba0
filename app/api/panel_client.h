#pragma once

// The app's client of the service's web panel: one HTTP client whose base is
// the panel API base found by host discovery, the session token in
// "Authorization" (sent only to the panel's own origin), re-sends of requests
// that failed on the network, and one user-facing text for every failure.

#include <QFuture>
#include <QObject>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/api_service.h"
#include "app/http/http_client.h"
#include "app/models/common.h"

namespace app::api {

using Json = nlohmann::ordered_json;
template <class T>
using Result = models::Result<T>;

/// The three values of the update manifest that concern this Mac.
struct UpdateInfo {
  std::string version;
  std::string body;
  std::optional<std::string> downloadUrl;
  bool operator==(const UpdateInfo&) const = default;
};

/// The manifest object from JSON text or its base64 form; none when neither.
std::optional<Json> decodeUpdateData(const std::string& text);
/// Reduces a manifest to this machine's values; `arch` is "arm" or "amd" (empty: none given).
UpdateInfo extractPlatformUpdateInfo(const Json& manifest, const std::string& arch);
/// "arm" on Apple silicon, "amd" otherwise (and on every other platform).
std::string macOSArchitecture();

/// The truth value of a panel "data": a boolean, the text "true" in any
/// case, or a non-zero integer; anything else is false.
bool truthValue(const Json& value);
/// Whether `url` may be a panel base: https, or http on a loopback host.
bool isAllowedPanelBase(const QUrl& url);

class PanelClient final : public QObject, public common::ApiService {
  Q_OBJECT

 public:
  /// Timers (time-outs, retry pauses) run on `scheduler`; the app's when none.
  explicit PanelClient(common::Scheduler* scheduler = nullptr, QObject* parent = nullptr);
  ~PanelClient() override;

  /// Points the client at a new panel base; requests under way keep theirs.
  /// A base that is neither https nor loopback http is refused (false).
  bool setBaseUrl(const QUrl& base);
  QUrl baseUrl() const { return client_->options().baseUrl; }
  http::HttpClient& http() { return *client_; }

  std::optional<std::string> token() const { return token_; }
  void saveToken(const std::string& token);
  void loadSavedToken();
  void clearSavedToken();
  void dispose();
  bool isDisposed() const { return disposed_; }

  static std::string currencySymbol;
  static void resetCurrencySymbol() { currencySymbol = "¥"; }

  // Sign-in side.
  QFuture<Result<Json>> login(const std::string& email, const std::string& password);
  QFuture<Result<Json>> registerAccount(const std::string& email, const std::optional<std::string>& emailCode,
                                        const std::string& inviteCode, const std::string& password);
  QFuture<Result<void>> sendEmailVerify(const std::string& email);
  QFuture<Result<void>> resetPassword(const std::string& email, const std::string& emailCode,
                                      const std::string& password);
  QFuture<Result<Json>> fetchEmailWhitelistConfig();
  /// POST "/user/changePassword"; true when the panel took the new password.
  QFuture<Result<bool>> changePassword(const std::string& oldPassword, const std::string& newPassword);

  // Account.
  QFuture<Result<models::UserInfo>> fetchUserInfo() override;
  QFuture<Result<models::SubscribeInfo>> fetchSubscribeInfo() override;
  /// The "data" list of "/user/plan/fetch".
  QFuture<Result<Json>> fetchPlans();
  /// The "data" list of "/user/order/fetch".
  QFuture<Result<Json>> fetchOrders();
  QFuture<Result<bool>> cancelOrder(const std::string& tradeNo);
  QFuture<Result<Json>> fetchNotices();
  QFuture<Result<Json>> fetchTickets();

  /// The manifest at `url` reduced for this Mac; none on any failure.
  QFuture<std::optional<UpdateInfo>> checkAppUpdate(const QUrl& url);

  /// The text an operation fails with for a client failure (`http` set) or
  /// a text thrown inside the operation.
  static std::string errorText(const std::string& prefix, const http::HttpError* http, const std::string& thrown);

 private:
  struct Call;
  http::HttpRequest formPost(const QString& path, const std::vector<std::pair<QString, QString>>& fields) const;
  http::HttpRequest get(const QString& path, const std::vector<std::pair<QString, QString>>& query = {}) const;
  /// Sends `request`; a missing token fails with `noToken` first when given.
  QFuture<http::HttpResult> send(http::HttpRequest request, bool anyStatus);
  bool sameOriginAsBase(const QUrl& url) const;

  http::HttpClient* client_;
  common::Scheduler* scheduler_;
  std::optional<std::string> token_;
  bool disposed_ = false;
};

}  // namespace app::api
