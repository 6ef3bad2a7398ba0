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
#include "app/common/base/shown_text.h"
#include "app/common/future.h"
#include "app/http/http_client.h"
#include "app/http/request.h"
#include "app/models/common.h"
#include "app/models/invite_code.h"
#include "app/models/order.h"
#include "app/models/order_detail.h"
#include "app/models/plan.h"
#include "app/models/plan_detail.h"
#include "app/models/ticket.h"
#include "app/models/traffic_log.h"

namespace app::api {

using Json = nlohmann::ordered_json;
template <class T>
using Result = models::Result<T>;

/// The three values of the update manifest that concern this Mac.
using UpdateInfo = http::UpdateManifest;

/// The manifest object from JSON text or its base64 form; none when neither.
std::optional<Json> decodeUpdateData(const std::string& text);
/// Reduces a manifest to this machine's values; `arch` is "arm" or "amd" (empty: none given).
UpdateInfo extractPlatformUpdateInfo(const Json& manifest, const std::string& arch);

/// A panel message is shown as every short outside text is: cut after
/// `kShownMessageCharacters` characters or `kShownMessageLines` lines.
inline constexpr std::size_t kShownMessageCharacters = common::kShownTextCharacters;
inline constexpr int kShownMessageLines = common::kShownTextLines;
using common::cutForShowing;
using common::kCutMark;
inline std::string shownMessage(const std::string& text) { return common::shownText(text); }
/// Release notes are shown up to this many characters and lines, in a
/// scrolling area: enough for any real notes, never a text so long that
/// laying it out stalls the window.
inline constexpr std::size_t kShownNotesCharacters = 10000;
inline constexpr int kShownNotesLines = 400;

/// The largest reply each kind of panel call takes: an answer to an action
/// or an account read is a short object; lists (plans with their
/// descriptions, orders, notices, tickets with their messages) may be long.
inline constexpr qint64 kShortReplyBound = 1024 * 1024;
inline constexpr qint64 kListReplyBound = 16 * 1024 * 1024;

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

  /// POST "/user/changePassword" (JSON): true once the panel took it.
  QFuture<Result<bool>> changePassword(const std::string& oldPassword, const std::string& newPassword);

  // Account.
  QFuture<Result<models::UserInfo>> fetchUserInfo() override;
  QFuture<Result<models::SubscribeInfo>> fetchSubscribeInfo() override;
  /// Every plan of "/user/plan/fetch"; one plan that does not read fails it.
  QFuture<Result<std::vector<models::Plan>>> fetchPlans();
  /// One plan with all its prices; a "data" that is no object gives
  /// "解析套餐详情数据失败，请联系客服".
  QFuture<Result<models::PlanDetail>> fetchPlanDetail(std::int64_t planId);

  // Orders and payment.
  /// The new order's trade number.
  QFuture<Result<std::string>> createOrder(std::int64_t planId, const std::string& period,
                                           const std::optional<std::string>& couponCode);
  /// The coupon object the panel returns, as it is.
  QFuture<Result<Json>> checkCoupon(const std::string& code, std::int64_t planId);
  QFuture<Result<std::vector<models::Order>>> fetchOrders();
  QFuture<Result<models::OrderDetail>> fetchOrderDetail(const std::string& tradeNo);
  /// The order's status: 0 waiting, 1 opening, 2 cancelled, 3 completed, 4 deduction.
  QFuture<Result<std::int64_t>> checkOrderStatus(const std::string& tradeNo);
  QFuture<Result<bool>> cancelOrder(const std::string& tradeNo);
  QFuture<Result<std::vector<models::PaymentMethod>>> fetchPaymentMethods();
  /// {"type": integer (1 unless the reply says otherwise), "data": text}.
  QFuture<Result<Json>> submitPayment(const std::string& tradeNo, std::int64_t methodId);

  // Notices and tickets.
  /// The "data" list of "/user/notice/fetch", its objects as they are.
  QFuture<Result<Json>> fetchNotices();
  QFuture<Result<std::vector<models::Ticket>>> fetchTickets();
  QFuture<Result<models::Ticket>> fetchTicketDetail(std::int64_t ticketId);
  QFuture<Result<bool>> createTicket(const std::string& subject, std::int64_t level, const std::string& message);
  QFuture<Result<bool>> replyTicket(std::int64_t ticketId, const std::string& message);
  QFuture<Result<bool>> closeTicket(std::int64_t ticketId);
  QFuture<Result<std::vector<models::TrafficLog>>> fetchTrafficLogs();

  // Invites, commission and gift cards.
  QFuture<Result<models::InviteCodeResponse>> fetchInviteCodes();
  QFuture<Result<void>> createInviteCode();
  /// The "data" object of "/user/comm/config".
  QFuture<Result<Json>> fetchWithdrawConfig();
  QFuture<Result<bool>> submitWithdraw(const std::string& account, const std::string& method);
  /// `cents`: the amount already multiplied by 100.
  QFuture<Result<bool>> transferCommission(std::int64_t cents);
  /// The older gift-card endpoint.
  QFuture<Result<bool>> redeemGiftCard(const std::string& code);
  /// The newer gift-card endpoint (remote configuration "exchange" 2).
  QFuture<Result<bool>> redeemXboardGiftCard(const std::string& code);

  /// The manifest at `url` reduced for this Mac, whose processor kind
  /// ("arm" or "amd", `System::macOSArchitecture`) the caller found first;
  /// none on any failure, a non-web address included (nothing is read).
  QFuture<std::optional<UpdateInfo>> checkAppUpdate(const QUrl& url, const std::string& arch);

  /// The text an operation fails with for a client failure (`http` set) or
  /// a text thrown inside the operation.
  static std::string errorText(const std::string& prefix, const http::HttpError* http, const std::string& thrown);

 private:
  struct Call;
  http::HttpRequest formPost(const QString& path, const std::vector<std::pair<QString, QString>>& fields) const;
  http::HttpRequest jsonPost(const QString& path, const Json& body) const;
  http::HttpRequest get(const QString& path, const std::vector<std::pair<QString, QString>>& query = {},
                        qint64 bound = kListReplyBound) const;
  /// Sends `request`; a missing token fails with `noToken` first when given.
  QFuture<http::HttpResult> send(http::HttpRequest request, bool anyStatus);
  bool sameOriginAsBase(const QUrl& url) const;
  QFuture<Result<models::UserInfo>> fetchUserInfoOnce();
  QFuture<Result<models::SubscribeInfo>> fetchSubscribeInfoOnce();

  /// One read under way and the callers that share its reply.
  template <class T>
  struct Flight {
    std::optional<std::string> token;
    std::vector<common::Completer<Result<T>>> waiting;
  };
  /// `start`'s reply, shared with every caller that asks while the same read
  /// runs under the same token.
  template <class T, class Start>
  QFuture<Result<T>> shared(std::shared_ptr<Flight<T>>& slot, Start start);
  std::shared_ptr<Flight<models::UserInfo>> userInfoFlight_;
  std::shared_ptr<Flight<models::SubscribeInfo>> subscribeFlight_;

  http::HttpClient* client_;
  common::Scheduler* scheduler_;
  std::optional<std::string> token_;
  bool disposed_ = false;
};

}  // namespace app::api
