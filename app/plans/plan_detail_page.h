#pragma once

// The plan detail page: one card per price period the plan is sold for (and
// the traffic-reset package when the account qualifies), the notice of the
// chosen period, the coupon check, the payment summary, Buy now that creates
// the order, and the page's refresh of the subscription info.

#include <QFuture>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/common/base/result.h"
#include "app/models/plan_detail.h"
#include "app/models/subscribe_info.h"

namespace app::common {
class Scheduler;
}

namespace app::plans {

struct PlanDetailHooks {
  std::function<QFuture<common::Result<nlohmann::ordered_json>>(const std::string& code, std::int64_t planId)> checkCoupon;
  std::function<QFuture<common::Result<std::string>>(std::int64_t planId, const std::string& period,
                                                     const std::optional<std::string>& couponCode)>
      createOrder;
  /// The account's subscription as the app-wide holder has it; none before a fetch.
  std::function<std::optional<models::SubscribeInfo>()> subscribeInfo;
  /// Has the holder fetch it again; completes when it holds the outcome.
  std::function<QFuture<void>()> fetchSubscribeInfo;
  /// A transient message: `kind` "error", "success" or "" for the plain one.
  std::function<void(const QString& text, const QString& kind, int ms)> showMessage;
  std::function<std::chrono::milliseconds()> now;
  common::Scheduler* scheduler = nullptr;
};

/// The hooks on the app's panel client, subscription holder, clock and scheduler.
PlanDetailHooks appPlanDetailHooks(std::function<void(const QString&, const QString&, int)> showMessage);
/// Installed once by the app; the controllers made by the views take them.
void installPlanDetailHooks(PlanDetailHooks hooks);
const PlanDetailHooks& planDetailHooks();

/// One card of the period grid.
struct PriceOption {
  QString period;
  std::int64_t price = 0;
  int months = 0;
  QString type;
  bool isLoading = false;
  bool operator==(const PriceOption&) const = default;
};

/// Whether the account may buy the plan's traffic reset now.
bool shouldShowResetPackage(const models::PlanDetail& plan, const std::optional<models::SubscribeInfo>& info,
                            std::chrono::milliseconds now);
/// The plan's options in the fixed order; the reset one by the rule above.
std::vector<PriceOption> priceOptions(const models::PlanDetail& plan, const std::optional<models::SubscribeInfo>& info,
                                      std::chrono::milliseconds now);

class PlanDetailController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap plan READ planMap WRITE setPlan NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString factsLine READ factsLine NOTIFY changed)
  Q_PROPERTY(QVariantList options READ options NOTIFY changed)
  Q_PROPERTY(QString selectedType READ selectedType NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  Q_PROPERTY(QString notice READ notice NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(bool buying READ buying NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(QString couponError READ couponError NOTIFY changed)
  Q_PROPERTY(bool hasCoupon READ hasCoupon NOTIFY changed)
  Q_PROPERTY(QString couponName READ couponName NOTIFY changed)
  Q_PROPERTY(QString couponDescription READ couponDescription NOTIFY changed)
  Q_PROPERTY(QString couponText READ couponText WRITE setCouponText NOTIFY couponTextChanged)
  Q_PROPERTY(QVariantMap summary READ summary NOTIFY changed)

 public:
  explicit PlanDetailController(QObject* parent = nullptr);
  explicit PlanDetailController(PlanDetailHooks hooks, QObject* parent = nullptr);

  void setPlan(const QVariantMap& plan);
  void setPlanDetail(models::PlanDetail plan);
  QVariantMap planMap() const;
  const models::PlanDetail& planDetail() const { return plan_; }

  QString name() const { return QString::fromStdString(plan_.name); }
  QString factsLine() const;
  QVariantList options() const;
  std::vector<PriceOption> priceOptions() const;
  QString selectedType() const { return selected_ ? selected_->type : QString(); }
  bool hasSelection() const { return selected_.has_value(); }
  const std::optional<PriceOption>& selected() const { return selected_; }
  /// "renewal", "reset" or "" by the selected option.
  QString notice() const;
  bool checking() const { return checking_; }
  bool buying() const { return buying_; }
  bool refreshing() const { return refreshing_; }
  QString couponError() const { return couponError_; }
  bool hasCoupon() const { return coupon_.has_value(); }
  const std::optional<models::Coupon>& coupon() const { return coupon_; }
  QString couponName() const { return coupon_ ? QString::fromStdString(coupon_->name) : QString(); }
  QString couponDescription() const;
  QString couponText() const { return couponText_; }
  void setCouponText(const QString& text);
  /// periodText, originalText, saleText, saleBackText, amountText.
  QVariantMap summary() const;
  /// The price after the applied coupon; unchanged without one.
  std::int64_t discountedPrice(std::int64_t price) const;

  /// The first frame: fetches the subscription info when none is held.
  Q_INVOKABLE void start();
  /// A tap on the card of `type`; a loading reset card takes no tap.
  Q_INVOKABLE void select(const QString& type);
  Q_INVOKABLE void checkCoupon();
  Q_INVOKABLE void buyNow();
  /// The page's refresh of the subscription info, at most once in 1.5 s.
  Q_INVOKABLE void refresh();

 signals:
  void changed();
  void couponTextChanged();
  /// The order exists: the payment page opens with tradeNo, couponCode, fullPrice, payablePrice.
  void paymentReady(const QVariantMap& order);

 private:
  void selectFirstLater();

  PlanDetailHooks h_;
  models::PlanDetail plan_;
  std::optional<PriceOption> selected_;
  std::optional<models::Coupon> coupon_;
  QString couponText_;
  QString couponError_;
  bool checking_ = false;
  bool buying_ = false;
  bool refreshing_ = false;
  std::optional<std::chrono::milliseconds> lastRefresh_;
};

}  // namespace app::plans
