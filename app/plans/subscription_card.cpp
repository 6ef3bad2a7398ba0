/*
 * Turns an account's subscription into the figures, colours and button of one card, and drives the
 * loading behind it. The controller keeps only the raw records and computes the look again from
 * them and the clock on each read, so text, colour and button action agree. Records come from the
 * shared holders in start() or from two chained fetches in refreshData(), then go out through
 * changed() and the status callback. Apart from writeStatus, the hooks are called unchecked and
 * have to be set.
 */
#include "app/plans/subscription_card.h"

#include <QDateTime>
#include <QPointer>
#include <QStringList>

#include <algorithm>

#include "app/api/panel_client.h"
#include "app/api/services.h"
#include "app/common/base/shown_text.h"
#include "app/common/future.h"
#include "app/common/scheduler.h"
#include "app/providers/user_data.h"
#include "app/l10n/app_localizations.h"
#include "app/plans/plans_page.h"

namespace app::plans {

namespace {

QString cardText(const char* key) { return l10n::appLocalizations().lookup(key); }
QString gigabytes(std::int64_t bytes) { return QString::number(static_cast<double>(bytes) / 1073741824.0, 'f', 2) + " GB"; }

}  // namespace

QString maskEmail(const QString& email) {
  if (email.isEmpty()) return email;
  const QStringList parts = email.split('@');
  if (parts.size() != 2) return email;
  const QString start = parts[0].left(1);
  const QStringList labels = parts[1].split('.');
  QString last, suffix;
  if (labels.size() >= 2) {
    last = labels[0].right(1);
    suffix = "." + labels.mid(1).join('.');
  }
  return start + "****" + last + suffix;
}

SubscriptionCardLook subscriptionCardLook(const std::optional<models::SubscribeInfo>& info, std::chrono::milliseconds now) {
  SubscriptionCardLook l;
  const std::int64_t planId = info ? info->plan.id : 0;
  l.hasPlan = planId != 0;
  const std::int64_t used = info ? info->u + info->d : 0;
  const std::int64_t total = info ? info->transferEnable : 0;
  // A total below 1 gives 0 instead of a division by zero, and use beyond the quota is held at 1
  // so that the bar can't overrun.
  l.usageRatio = total >= 1 ? std::clamp(static_cast<double>(used) / static_cast<double>(total), 0.0, 1.0) : 0.0;
  l.usageLine = gigabytes(used) + " / " + gigabytes(total);
  // Both limits are exclusive: exactly 0.9 is still amber and exactly 0.7 still primary.
  l.trafficRole = l.usageRatio > 0.9 ? "error" : l.usageRatio > 0.7 ? "amber" : "primary";

  const bool hasExpiry = info && info->expiredAt;
  const std::int64_t expiryMs = hasExpiry ? *info->expiredAt * 1000 : 0;
  const bool passed = hasExpiry && now.count() > expiryMs;
  // Whole days, cut towards zero: 36 hours left give 1, and 12 hours past the expiry give 0, not
  // -1. The last day before and the first day after therefore both count as expiring soon, and
  // expiredByDays starts a full day after.
  if (hasExpiry) l.daysLeft = (expiryMs - now.count()) * 1000 / 86'400'000'000LL;
  l.expiringSoon = hasExpiry && l.daysLeft >= 0 && l.daysLeft <= 5;
  l.expiredByDays = hasExpiry && l.daysLeft < 0;

  if (!hasExpiry) {
    l.dateText = cardText("noExpired");
  } else if (passed) {
    l.dateText = cardText("expired");
  } else {
    l.dateText = QDateTime::fromMSecsSinceEpoch(expiryMs).toString("yyyy-MM-dd");
  }
  l.dateError = l.expiringSoon || !info || !hasExpiry;

  if (hasExpiry && info->resetDay && !l.expiringSoon && l.daysLeft >= 0) {
    l.showResetDay = true;
    l.resetDayText = l10n::appLocalizations().trafficResetDate(QString::number(*info->resetDay));
  }

  // Uses the unclamped share, and from 80 % offers a reset package. The chain below asks about
  // expiry first, so an account at 90 % with 3 days left is told of the days, not the reset.
  const bool reset = info && l.hasPlan && hasExpiry && !passed && total > 0 &&
                     static_cast<double>(used) / static_cast<double>(total) >= 0.8;
  // A plan without an expiry date has nothing to renew, so its button is hidden; an account
  // without a plan keeps the button in order to buy one.
  l.showButton = !(l.hasPlan && !hasExpiry);
  l.buttonError = l.hasPlan && (l.expiringSoon || l.expiredByDays);
  l.buttonAction = "renew";
  if (!l.hasPlan) {
    l.buttonText = cardText("buyPlan");
    l.buttonAction = "plans";
  } else if (l.expiringSoon && l.daysLeft != 0) {
    l.buttonText = l10n::appLocalizations().remainingDaysPrefix(QString::number(l.daysLeft));
  } else if (l.expiringSoon) {
    l.buttonText = cardText("todayExpired");
  } else if (l.expiredByDays) {
    l.buttonText = cardText("alreadyExpired");
  } else if (reset) {
    l.buttonText = cardText("buyResetPackage");
    l.buttonAction = "reset";
  } else {
    l.buttonText = cardText("renewPlan");
  }

  const bool expired = info && info->isExpired(now.count() / 1000);
  l.statusValid = l.hasPlan && !expired;
  // Expiry is looked at before the missing plan, so an account that is expired and has no plan
  // reports planExpired.
  l.statusKey = l.statusValid ? QString() : expired ? "planExpired" : "noPlan";
  return l;
}

// "Exception: no such plan" is shown as "no such plan" behind the translated prefix. Messages that
// match no marker, such as the time limit's own text from act(), pass through unchanged.
QString planDetailFailureText(const std::string& error) {
  // The markers are looked for before "Exception: " goes, so that
  // "SocketException: refused" is still known as a socket failure.
  const QString raw = QString::fromStdString(error);
  QString text = QString(raw).remove(QStringLiteral("Exception: "));
  if (raw.contains("TimeoutException")) {
    text = "网络连接超时，请检查网络后重试";
  } else if (raw.contains("SocketException")) {
    text = "网络连接失败，请检查网络设置";
  } else if (text.contains("未登录")) {
    text = "登录状态已过期，请重新登录";
  }
  return cardText("gettingPlanInfoFailed") + ": " + text;
}

SubscriptionCardHooks appSubscriptionCardHooks(std::function<void(bool, const QString&)> writeStatus,
                                               std::function<void()> openPlans,
                                               std::function<void(const QString&)> showError) {
  SubscriptionCardHooks h;
  // The service and the holders are looked up inside each lambda, at the time of the call, so
  // building the hooks doesn't fetch or read anything yet.
  h.fetchUserInfo = [] { return api::apiService().fetchUserInfo(); };
  h.fetchSubscribeInfo = [] { return api::apiService().fetchSubscribeInfo(); };
  h.fetchPlanDetail = [](std::int64_t id) { return api::apiService().fetchPlanDetail(id); };
  h.userInfo = [] { return providers::userInfoProvider().value(); };
  h.subscribeInfo = [] { return providers::subscribeInfoProvider().value(); };
  h.store = [](const models::UserInfo& user, const models::SubscribeInfo& sub) {
    providers::userInfoProvider().setValue(user);
    providers::subscribeInfoProvider().setValue(sub);
  };
  h.writeStatus = std::move(writeStatus);
  h.openPlans = std::move(openPlans);
  h.showError = std::move(showError);
  h.now = [] { return std::chrono::milliseconds(QDateTime::currentMSecsSinceEpoch()); };
  h.scheduler = &common::appScheduler();
  return h;
}

SubscriptionCardController::SubscriptionCardController(SubscriptionCardHooks hooks, QObject* parent)
    : QObject(parent), h_(std::move(hooks)) {
  // Translated texts are made when they are read, so announcing a change is enough to have the
  // view read them in the new language.
  l10n::followLocale(this, &SubscriptionCardController::changed);
}

QString SubscriptionCardController::email() const {
  const QString e = user_ ? QString::fromStdString(user_->email) : QString();
  return emailShown_ ? e : maskEmail(e);
}

QString SubscriptionCardController::planName() const {
  return subscription_ ? common::shownText(QString::fromStdString(subscription_->plan.name)) : cardText("noSubscription");
}

QVariantMap SubscriptionCardController::lookMap() const {
  const SubscriptionCardLook l = look();
  // QML finds these entries by string, so a key renamed here turns into undefined in the view
  // without any compile error.
  return {{"hasPlan", l.hasPlan},
          {"usageRatio", l.usageRatio},
          {"usageLine", l.usageLine},
          {"trafficRole", l.trafficRole},
          {"dateText", l.dateText},
          {"dateError", l.dateError},
          {"showResetDay", l.showResetDay},
          {"resetDayText", l.resetDayText},
          {"showButton", l.showButton},
          {"buttonText", l.buttonText},
          {"buttonAction", l.buttonAction},
          {"buttonError", l.buttonError}};
}

void SubscriptionCardController::start() {
  mounted_ = true;
  auto user = h_.userInfo();
  auto sub = h_.subscribeInfo();
  // Both records are needed, as the card shows them together; with just one present, both are
  // fetched again.
  if (!user || !sub) {
    refreshData();
    return;
  }
  user_ = std::move(user);
  subscription_ = std::move(sub);
  loading_ = hasError_ = false;
  emit changed();
  writeStatus();
}

void SubscriptionCardController::refreshData() {
  loading_ = true;
  hasError_ = false;
  emit changed();
  // The fetches run one after the other, and nothing is stored until both have brought data, so a
  // failure in either leaves the old pair and the last written status in place. With this as
  // context, the continuations are dropped once the controller is destroyed.
  h_.fetchUserInfo().then(this, [this](const common::Result<models::UserInfo>& user) {
    if (!user || !user.data) {
      loading_ = false;
      hasError_ = true;
      emit changed();
      return;
    }
    h_.fetchSubscribeInfo().then(this, [this, u = *user.data](const common::Result<models::SubscribeInfo>& sub) {
      loading_ = false;
      if (!sub || !sub.data) {
        hasError_ = true;
        emit changed();
        return;
      }
      h_.store(u, *sub.data);
      user_ = u;
      subscription_ = *sub.data;
      emit changed();
      writeStatus();
    });
  });
}

void SubscriptionCardController::writeStatus() {
  if (!subscription_ || !h_.writeStatus) return;
  const SubscriptionCardLook l = look();
  h_.writeStatus(l.statusValid, l.statusValid ? QString() : cardText(l.statusKey.toLatin1().constData()));
}

void SubscriptionCardController::act() {
  const SubscriptionCardLook l = look();
  // Opening the plans page needs no subscription, so it comes before the check for one. Renew and
  // reset both go on to fetch the current plan's detail.
  if (l.buttonAction == "plans") {
    h_.openPlans();
    return;
  }
  if (!subscription_ || fetchingPlan_) return;
  // Set before the request so that a second tap is ignored, and cleared in the continuation, which
  // also runs with the error made after 30 seconds.
  fetchingPlan_ = true;
  emit changed();
  using R = common::Result<models::PlanDetail>;
  common::withTimeout<R>(
      h_.fetchPlanDetail(subscription_->plan.id), [] { return R::error("请求超时，请检查网络连接后重试"); }, {},
      std::chrono::seconds(30), *h_.scheduler)
      .then(this, [this](const R& r) {
        fetchingPlan_ = false;
        emit changed();
        if (r && r.data) {
          emit detailReady(planDetailMap(*r.data));
        } else {
          h_.showError(planDetailFailureText(r.error()));
        }
      });
}

}  // namespace app::plans
