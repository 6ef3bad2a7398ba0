/*
 * Turns a plan and the account's subscription into price cards, keeps the chosen card and the
 * applied coupon, and creates the order. The controller reaches the server, the clock and messages
 * through hooks, which must be installed before a controller is made without its own. Cards are
 * worked out anew on each read, so the changed signal is what makes the view pick up new state.
 * Replies come back as continuations on the controller, and one flag per action keeps that action
 * from overlapping itself.
 */
#include "app/plans/plan_detail_page.h"

#include <QPointer>

#include <nlohmann/json.hpp>

#include "app/api/panel_client.h"
#include "app/api/services.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/plans/plan_prices.h"
#include "app/plans/plans_page.h"
#include "app/providers/user_data.h"

namespace app::plans {

namespace {

using namespace std::chrono_literals;

QString detailText(const char* key) { return l10n::appLocalizations().lookup(key); }

PlanDetailHooks& installedPlanDetail() {
  static PlanDetailHooks h;
  return h;
}

constexpr auto kRefreshGap = 1500ms;

}  // namespace

PlanDetailHooks appPlanDetailHooks(std::function<void(const QString&, const QString&, int)> showMessage) {
  PlanDetailHooks h;
  h.checkCoupon = [](const std::string& code, std::int64_t planId) { return api::apiService().checkCoupon(code, planId); };
  h.createOrder = [](std::int64_t planId, const std::string& period, const std::optional<std::string>& code) {
    return api::apiService().createOrder(planId, period, code);
  };
  h.subscribeInfo = [] { return providers::subscribeInfoProvider().value(); };
  h.fetchSubscribeInfo = [] { return providers::subscribeInfoProvider().fetchSubscribeInfo(); };
  h.showMessage = std::move(showMessage);
  // Wall-clock time since the epoch, because it is compared with the subscription's expiry and not
  // only used for intervals.
  h.now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  };
  h.scheduler = &common::appScheduler();
  return h;
}

// Controllers copy the hooks when they are made, so a later install does not reach those that
// exist.
void installPlanDetailHooks(PlanDetailHooks hooks) { installedPlanDetail() = std::move(hooks); }
const PlanDetailHooks& planDetailHooks() { return installedPlanDetail(); }

// The reset is offered only for the plan the account holds, while it is renewable, unexpired and
// at least 80% used. With 100 allowed, u + d of 80 gives 0.8 and passes; 79 does not. A
// subscription without an expiry does not qualify.
bool shouldShowResetPackage(const models::PlanDetail& plan, const std::optional<models::SubscribeInfo>& info,
                            std::chrono::milliseconds now) {
  if (!info || !plan.resetPrice || info->plan.id != plan.id || !info->expiredAt || plan.renew != 1) return false;
  // The expiry is in seconds and now in milliseconds, hence the factor; the exact moment of expiry
  // still passes.
  if (now.count() > *info->expiredAt * 1000) return false;
  // Also keeps the division below from having a zero divisor.
  if (info->transferEnable <= 0) return false;
  return static_cast<double>(info->u + info->d) / static_cast<double>(info->transferEnable) >= 0.8;
}

std::vector<PriceOption> priceOptions(const models::PlanDetail& plan, const std::optional<models::SubscribeInfo>& info,
                                      std::chrono::milliseconds now) {
  std::vector<PriceOption> out;
  for (const auto& k : priceKeys()) {
    // k.detail is a pointer to a member and picks this period's price from the plan. An unset
    // price means the period is not sold and gets no card.
    const auto& price = plan.*k.detail;
    if (!price) continue;
    PriceOption o{detailText(k.periodKey), *price, k.months, QString::fromLatin1(k.type), false};
    if (o.type == "reset_price") {
      // Without subscription info the rule cannot be decided, so the card is kept and marked as
      // loading. Once the info is there, the card either becomes usable or disappears.
      if (info && !shouldShowResetPackage(plan, info, now)) continue;
      o.isLoading = !info;
    }
    out.push_back(std::move(o));
  }
  return out;
}

PlanDetailController::PlanDetailController(QObject* parent) : PlanDetailController(planDetailHooks(), parent) {}

PlanDetailController::PlanDetailController(PlanDetailHooks hooks, QObject* parent) : QObject(parent), h_(std::move(hooks)) {
  plan_ = models::PlanDetail::fallback();
  l10n::followLocale(this, &PlanDetailController::changed);
}

void PlanDetailController::setPlan(const QVariantMap& plan) { setPlanDetail(planDetailFromMap(plan)); }

void PlanDetailController::setPlanDetail(models::PlanDetail plan) {
  plan_ = std::move(plan);
  emit changed();
  selectFirstLater();
}

QVariantMap PlanDetailController::planMap() const { return planDetailMap(plan_); }

QString PlanDetailController::factsLine() const {
  const QString devices = plan_.deviceLimit ? QString::number(*plan_.deviceLimit) : detailText("subjectToPackageDescription");
  return detailText("traffic") + ": " + QString::number(plan_.transferEnable) + " GB  |  " + detailText("device") + ": " + devices;
}

std::vector<PriceOption> PlanDetailController::priceOptions() const {
  // Missing hooks are tolerated: without subscribeInfo a reset card stays in its loading state.
  return plans::priceOptions(plan_, h_.subscribeInfo ? h_.subscribeInfo() : std::nullopt, h_.now ? h_.now() : 0ms);
}

std::int64_t PlanDetailController::discountedPrice(std::int64_t price) const {
  return coupon_ ? coupon_->calculateDiscountedPrice(price) : price;
}

QVariantList PlanDetailController::options() const {
  QVariantList out;
  for (const auto& o : priceOptions()) {
    const std::int64_t discounted = discountedPrice(o.price);
    // Only the recurring periods divide by their months: a price of 1000 over 3 months becomes
    // 3.33 per month.
    QString note = o.type == "onetime_price" ? detailText("oneTime")
                   : o.type == "reset_price" ? detailText("resetPrice")
                                             : QString::fromStdString(api::PanelClient::currencySymbol) +
                                                   QString::number(static_cast<double>(o.price) / o.months / 100.0, 'f', 2) + "/" +
                                                   detailText("month");
    out << QVariantMap{{"period", o.period},
                       {"type", o.type},
                       {"isLoading", o.isLoading},
                       {"selected", selected_ && selected_->type == o.type},
                       {"priceText", formatPrice(o.price)},
                       {"discounted", coupon_.has_value() && discounted != o.price},
                       {"discountedText", formatPrice(discounted)},
                       {"note", note}};
  }
  return out;
}

QString PlanDetailController::notice() const {
  if (!selected_) return {};
  if (selected_->type == "reset_price") return "reset";
  if (selected_->type == "onetime_price") return {};
  return "renewal";
}

QString PlanDetailController::couponDescription() const {
  return coupon_ ? QString::fromStdString(coupon_->getDiscountDescription(api::PanelClient::currencySymbol)) : QString();
}

void PlanDetailController::setCouponText(const QString& text) {
  // Stops the two-way binding with the input field from signaling back and forth.
  if (text == couponText_) return;
  couponText_ = text;
  emit couponTextChanged();
}

QVariantMap PlanDetailController::summary() const {
  QVariantMap m;
  if (!selected_) return m;
  const std::int64_t discounted = discountedPrice(selected_->price);
  m["periodText"] = selected_->period;
  m["originalText"] = formatPrice(selected_->price);
  m["saleText"] = couponDescription();
  m["saleBackText"] = formatPrice(discounted);
  m["amountText"] = formatPrice(coupon_ ? discounted : selected_->price);
  return m;
}

void PlanDetailController::start() {
  if (h_.subscribeInfo && !h_.subscribeInfo() && h_.fetchSubscribeInfo) {
    // Passing this as context runs the continuation on the controller's thread and drops it if the
    // controller is gone by then.
    h_.fetchSubscribeInfo().then(this, [this] { emit changed(); });
  }
  selectFirstLater();
}

void PlanDetailController::selectFirstLater() {
  if (selected_ || !h_.scheduler) return;
  // Both start and setPlanDetail may queue a choice, and a tap may come before it runs. The check
  // is therefore repeated inside, and the first selection wins. QPointer covers a controller
  // destroyed while the call is waiting.
  h_.scheduler->start(0ms, [self = QPointer(this)] {
    if (!self || self->selected_) return;
    const auto opts = self->priceOptions();
    if (opts.empty()) return;
    self->selected_ = opts.front();
    emit self->changed();
  });
}

// Looks the type up among the current cards; an unknown type or a loading card leaves the
// selection as it was.
void PlanDetailController::select(const QString& type) {
  for (const auto& o : priceOptions()) {
    if (o.type != type || o.isLoading) continue;
    selected_ = o;
    emit changed();
    return;
  }
}

void PlanDetailController::checkCoupon() {
  const QString code = couponText_.trimmed();
  // An empty code only sets the error; a coupon applied earlier stays.
  if (code.isEmpty()) {
    couponError_ = detailText("couponCodeInput");
    emit changed();
    return;
  }
  if (checking_) return;
  checking_ = true;
  couponError_.clear();
  // The old coupon goes before the request, so prices return to full while the check runs and stay
  // so if it fails.
  coupon_.reset();
  emit changed();
  h_.checkCoupon(code.toStdString(), plan_.id).then(this, [this](const common::Result<nlohmann::ordered_json>& r) {
    checking_ = false;
    // A failed call, a reply without data and a coupon that cannot be parsed all end in the same
    // error text.
    auto coupon = r && r.data ? models::Coupon::fromJson(*r.data) : std::unexpected(models::JsonError{"", "failed"});
    if (coupon) {
      coupon_ = *coupon;
    } else {
      couponError_ = detailText("checkCouponFailed");
    }
    emit changed();
  });
}

void PlanDetailController::buyNow() {
  if (!selected_ || buying_) return;
  // Set before the request so that a second tap cannot create a second order.
  buying_ = true;
  emit changed();
  // The selection may change while the order is being created, so the payment page gets copies of
  // what was ordered. With a coupon that takes 1000 to 950, fullPrice is 1000 and payablePrice
  // 950. The server is sent the period and code, not the price.
  const PriceOption option = *selected_;
  const std::int64_t payable = discountedPrice(option.price);
  const std::optional<std::string> code = coupon_ ? std::optional(coupon_->code) : std::nullopt;
  h_.createOrder(plan_.id, option.type.toStdString(), code)
      .then(this, [this, option, payable, code](const common::Result<std::string>& r) {
        buying_ = false;
        emit changed();
        if (r && r.data) {
          emit paymentReady(QVariantMap{{"tradeNo", QString::fromStdString(*r.data)},
                                        {"couponCode", code ? QVariant(QString::fromStdString(*code)) : QVariant()},
                                        {"fullPrice", qlonglong(option.price)},
                                        {"payablePrice", qlonglong(payable)}});
        } else if (h_.showMessage) {
          h_.showMessage(QString::fromStdString(r.error()), "error", 3000);
        }
      });
}

void PlanDetailController::refresh() {
  if (refreshing_ || buying_ || checking_) return;
  const auto now = h_.now();
  if (lastRefresh_ && now - *lastRefresh_ < kRefreshGap) {
    // Whole seconds, rounded down: 300 ms after the last refresh 1200 ms remain and 1 is shown;
    // after 1000 ms it is 0.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(kRefreshGap - (now - *lastRefresh_)).count();
    h_.showMessage("请稍候 " + QString::number(left) + " 秒后再刷新", "", 1000);
    return;
  }
  refreshing_ = true;
  // A refresh also drops the coupon and its text, while the chosen period stays.
  coupon_.reset();
  couponError_.clear();
  setCouponText({});
  emit changed();
  h_.fetchSubscribeInfo().then(this, [this] {
    refreshing_ = false;
    // Taken on completion, so the gap runs from the end of the fetch, not from the tap.
    lastRefresh_ = h_.now();
    emit changed();
    h_.showMessage("刷新成功", "success", 1000);
  });
}

}  // namespace app::plans
