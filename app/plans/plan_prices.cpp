/*
 * Turns a plan's prices and description into what the plans screens show. The tab filter and the
 * card's price line both walk one table of price keys, so the table's order decides which prices
 * count as periodic and which one a card shows. A description is sorted into nothing, a feature
 * list or HTML.
 */
#include "app/plans/plan_prices.h"

#include <nlohmann/json.hpp>

#include <QPointer>

#include "app/api/panel_client.h"
#include "app/common/base/bounded_json.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"

namespace app::plans {

const std::vector<PriceKey>& priceKeys() {
  using models::Plan;
  using models::PlanDetail;
  // The six periods must stay first: passesTab reads the entries below kPeriodKeys by index, so a
  // period added or moved here needs that constant checked too.
  static const std::vector<PriceKey> keys = {
      {"month_price", "month", 1, &Plan::monthPrice, &PlanDetail::monthPrice},
      {"quarter_price", "quarter", 3, &Plan::quarterPrice, &PlanDetail::quarterPrice},
      {"half_year_price", "halfYear", 6, &Plan::halfYearPrice, &PlanDetail::halfYearPrice},
      {"year_price", "year", 12, &Plan::yearPrice, &PlanDetail::yearPrice},
      {"two_year_price", "twoYear", 24, &Plan::twoYearPrice, &PlanDetail::twoYearPrice},
      {"three_year_price", "threeYear", 36, &Plan::threeYearPrice, &PlanDetail::threeYearPrice},
      {"onetime_price", "oneTime", 0, &Plan::onetimePrice, &PlanDetail::onetimePrice},
      {"reset_price", "resetPrice", 0, &Plan::resetPrice, &PlanDetail::resetPrice},
  };
  return keys;
}

QString formatPrice(std::int64_t cents) {
  return QString::fromStdString(api::PanelClient::currencySymbol) + QString::number(static_cast<double>(cents) / 100.0, 'f', 2);
}

bool passesTab(const models::Plan& plan, int tab) {
  const auto& keys = priceKeys();
  bool periodic = false;
  // A price counts when it is present, even at 0.
  for (int i = 0; i < kPeriodKeys; ++i) periodic = periodic || (plan.*keys[i].plan).has_value();
  if (tab == 1) return periodic;
  // One-time needs the absence of periodic prices: a plan with month and one-time prices shows
  // under tab 1 and not under tab 2.
  if (tab == 2) return !periodic && (plan.onetimePrice || plan.resetPrice);
  return true;
}

std::optional<PlanPriceInfo> planPriceInfo(const models::Plan& plan) {
  for (const auto& k : priceKeys()) {
    // The first price in table order wins, not the lowest: quarter 2997 with year 1 shows the
    // quarter.
    if (const auto& price = plan.*k.plan) return PlanPriceInfo{formatPrice(*price), l10n::appLocalizations().lookup(k.periodKey)};
  }
  return std::nullopt;
}

PlanContent planContent(const std::optional<std::string>& content) {
  PlanContent out;
  if (!content || content->empty()) return out;
  const auto json = common::parseOrderedJson(*content);
  bool features = json.is_array();
  if (features) {
    // One item that is no object turns the whole text into HTML. An empty array passes and gives a
    // feature list without entries.
    for (const auto& item : json) features = features && item.is_object();
  }
  if (!features) {
    out.kind = PlanContent::Html;
    out.html = QString::fromStdString(*content);
    return out;
  }
  out.kind = PlanContent::Features;
  for (const auto& item : json) {
    const auto f = item.find("feature");
    // A string is taken as it is, another value as its JSON text (5 gives "5"), a missing or null
    // one as "". Every item adds one entry here and one to supported, so the two lists stay index
    // for index.
    out.features << (f != item.end() && f->is_string() ? QString::fromStdString(f->get<std::string>())
                     : f != item.end() && !f->is_null() ? QString::fromStdString(f->dump())
                                                        : QString());
    const auto s = item.find("support");
    out.supported << (s != item.end() && s->is_boolean() && s->get<bool>());
  }
  return out;
}

void afterFetchAndPause(QObject* context, QFuture<void> fetch, common::Scheduler& scheduler, std::function<void()> done) {
  fetch.then(context, [ctx = QPointer(context), &scheduler, done = std::move(done)] {
    if (!ctx) return;
    scheduler.start(std::chrono::milliseconds(500), [ctx, done] {
      // The context may go during the pause as well as during the fetch, so it is checked again
      // here.
      if (ctx) done();
    });
  });
}

const QStringList& cardColors() {
  static const QStringList colors = {
      // shade 700 of indigo, teal, purple, deep orange, blue, green, blue grey, cyan, pink, amber
      "#303F9F", "#00796B", "#7B1FA2", "#E64A19", "#1976D2", "#388E3C", "#455A64", "#0097A7", "#C2185B", "#FFA000",
      // shade 600 of the same
      "#3949AB", "#00897B", "#8E24AA", "#F4511E", "#1E88E5", "#43A047", "#546E7A", "#00ACC1", "#D81B60", "#FFB300",
      "#2C3E50", "#8E44AD", "#16A085", "#D35400", "#2980B9", "#27AE60", "#34495E", "#C0392B", "#7F8C8D",
  };
  return colors;
}

}  // namespace app::plans
