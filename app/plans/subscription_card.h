#pragma once

// The dashboard's subscription card, as figures: the e-mail and its mask,
// the plan, the expiry chip, the traffic line and bar with their colour, the
// reset-day line and the one action button (buy, renew or reset), and the
// subscription status that the card republishes from what it loaded.

#include <QFuture>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/common/base/result.h"
#include "app/models/plan_detail.h"
#include "app/models/subscribe_info.h"
#include "app/models/user_info.h"

namespace app::common {
class Scheduler;
}

namespace app::plans {

/// The first character of the local part, "****", the last character of the
/// domain's first label and the rest of the domain ("a****e.example.test").
QString maskEmail(const QString& email);

/// What the card shows for one subscription at `now`.
struct SubscriptionCardLook {
  bool hasPlan = false;
  double usageRatio = 0;
  QString usageLine;        // "1.50 GB / 100.00 GB"
  QString trafficRole;      // "error", "amber" or "primary"
  QString dateText;         // the chip
  bool dateError = false;   // the chip's colour
  std::int64_t daysLeft = 0;
  bool expiringSoon = false;
  bool expiredByDays = false;
  bool showResetDay = false;
  QString resetDayText;
  bool showButton = true;
  QString buttonText;
  QString buttonAction;     // "plans", "renew" or "reset"
  bool buttonError = false;
  /// The subscription status the card writes: valid, else the message key.
  bool statusValid = false;
  QString statusKey;        // "planExpired" or "noPlan"
};

SubscriptionCardLook subscriptionCardLook(const std::optional<models::SubscribeInfo>& info, std::chrono::milliseconds now);

/// The text of a failed plan-detail fetch from the card.
QString planDetailFailureText(const std::string& error);

struct SubscriptionCardHooks {
  std::function<QFuture<common::Result<models::UserInfo>>()> fetchUserInfo;
  std::function<QFuture<common::Result<models::SubscribeInfo>>()> fetchSubscribeInfo;
  std::function<QFuture<common::Result<models::PlanDetail>>(std::int64_t)> fetchPlanDetail;
  /// The app-wide holders: read at start, written after each fetch.
  std::function<std::optional<models::UserInfo>()> userInfo;
  std::function<std::optional<models::SubscribeInfo>()> subscribeInfo;
  std::function<void(const models::UserInfo&, const models::SubscribeInfo&)> store;
  /// The subscription status: valid, else with its message.
  std::function<void(bool valid, const QString& message)> writeStatus;
  /// The home frame shows the plans page.
  std::function<void()> openPlans;
  std::function<void(const QString&)> showError;
  std::function<std::chrono::milliseconds()> now;
  common::Scheduler* scheduler = nullptr;
};

/// The hooks on the app's panel client, account holders, clock and
/// scheduler; the status, the plans page and the error message are the caller's.
SubscriptionCardHooks appSubscriptionCardHooks(std::function<void(bool valid, const QString& message)> writeStatus,
                                               std::function<void()> openPlans,
                                               std::function<void(const QString&)> showError);

/// The card's state: the account loaded (or taken from the holders), the
/// figures of `subscriptionCardLook`, and the action button's way on.
class SubscriptionCardController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(bool emailShown READ emailShown WRITE setEmailShown NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString planName READ planName NOTIFY changed)
  Q_PROPERTY(bool fetchingPlan READ fetchingPlan NOTIFY changed)
  /// The figures of `look()` for the view (keys as the struct's members).
  Q_PROPERTY(QVariantMap look READ lookMap NOTIFY changed)

 public:
  explicit SubscriptionCardController(SubscriptionCardHooks hooks, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  bool hasError() const { return hasError_; }
  bool emailShown() const { return emailShown_; }
  void setEmailShown(bool on) {
    emailShown_ = on;
    emit changed();
  }
  QString email() const;
  QString planName() const;
  bool fetchingPlan() const { return fetchingPlan_; }
  SubscriptionCardLook look() const { return subscriptionCardLook(subscription_, h_.now()); }
  QVariantMap lookMap() const;

  /// The card is built: takes the holders' values when both are there, else fetches.
  Q_INVOKABLE void start();
  /// The card is gone: a payment no longer reloads it.
  Q_INVOKABLE void leave() { mounted_ = false; }
  /// A payment went through: the account is fetched again while the card is built.
  void paymentSucceeded() {
    if (mounted_) refreshData();
  }
  /// Fetches the account again (Retry, a payment-success flip).
  Q_INVOKABLE void refreshData();
  /// The action button: the plans page, or the current plan's detail (30 s limit).
  Q_INVOKABLE void act();

 signals:
  void changed();
  /// The plan detail page opens with this record.
  void detailReady(const QVariantMap& plan);

 private:
  void writeStatus();

  SubscriptionCardHooks h_;
  std::optional<models::UserInfo> user_;
  std::optional<models::SubscribeInfo> subscription_;
  bool loading_ = true;
  bool hasError_ = false;
  bool emailShown_ = true;
  bool fetchingPlan_ = false;
  bool mounted_ = false;
};

}  // namespace app::plans
