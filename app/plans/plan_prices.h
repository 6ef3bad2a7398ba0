#pragma once

// The panel's eight price keys in their fixed order with their period names
// and lengths, read alike from a listed plan and a plan's detail record, and
// the price and content formats the plans screens share.

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/plan.h"
#include "app/models/plan_detail.h"

namespace app::common {
class Scheduler;
}

namespace app::plans {

struct PriceKey {
  const char* type;       // the panel's key, also the period sent with an order
  const char* periodKey;  // the message key of the period's name
  int months;             // 0 for the single prices
  std::optional<std::int64_t> models::Plan::*plan;
  std::optional<std::int64_t> models::PlanDetail::*detail;
};

/// Monthly … three-yearly, then one-time, then reset.
const std::vector<PriceKey>& priceKeys();
inline constexpr int kPeriodKeys = 6;

/// The panel client's currency symbol and the cents with two decimals ("¥19.90").
QString formatPrice(std::int64_t cents);

/// The plans page's tabs: 0 all, 1 periodic, 2 one-time.
bool passesTab(const models::Plan& plan, int tab);

/// The first present price of a card and the name of its period; none without a price.
struct PlanPriceInfo {
  QString priceText;
  QString periodLabel;
};
std::optional<PlanPriceInfo> planPriceInfo(const models::Plan& plan);

/// A plan's description: a feature list when it is a JSON array of objects,
/// else HTML; empty content is neither.
struct PlanContent {
  enum Kind { None, Features, Html } kind = None;
  QStringList features;  // the "feature" values, in order
  QList<bool> supported; // "support" exactly true
  QString html;
};
PlanContent planContent(const std::optional<std::string>& content);

/// After `fetch` has ended and 500 ms more, while `context` lives: `done`.
/// The app-bar refreshes of the plans and orders lists.
void afterFetchAndPause(QObject* context, QFuture<void> fetch, common::Scheduler& scheduler, std::function<void()> done);

/// The 29 card colours; a card takes the one at its place in its tab modulo 29.
const QStringList& cardColors();

}  // namespace app::plans
