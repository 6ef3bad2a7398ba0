/*
 * Fetches the panel's plans, turns them into card maps for QML and hands a bought plan's detail
 * record on by signal. One changed signal serves all properties, so each change of state must be
 * followed by an emit or the page keeps old values. Replies arrive in continuations bound to the
 * controller, which touch its members only while it lives. The plain fetch and the refresh share
 * startFetch.
 */
#include "app/plans/plans_page.h"

#include <QPointer>
#include <QPromise>

#include "app/api/panel_client.h"
#include "app/api/services.h"
#include "app/common/base/shown_text.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/plans/plan_prices.h"

namespace app::plans {

namespace {

QString withoutException(std::string text) {
  return QString::fromStdString(text).remove(QStringLiteral("Exception: "));
}

QString plansText(const char* key) { return l10n::appLocalizations().lookup(key); }

}  // namespace

PlansHooks appPlansHooks(std::function<void(const QString&)> showError) {
  PlansHooks h;
  h.fetchPlans = [] { return api::apiService().fetchPlans(); };
  h.fetchPlanDetail = [](std::int64_t id) { return api::apiService().fetchPlanDetail(id); };
  h.showError = std::move(showError);
  h.scheduler = &common::appScheduler();
  return h;
}

QVariantMap planDetailMap(const models::PlanDetail& plan) {
  QVariantMap m;
  m["id"] = qlonglong(plan.id);
  m["transfer_enable"] = qlonglong(plan.transferEnable);
  // An absent device limit or price gets no key at all, so the way back can tell it from a real 0.
  if (plan.deviceLimit) m["device_limit"] = qlonglong(*plan.deviceLimit);
  m["name"] = QString::fromStdString(plan.name);
  m["renew"] = qlonglong(plan.renew);
  for (const auto& k : priceKeys()) {
    if (const auto& p = plan.*k.detail) m[k.type] = qlonglong(*p);
  }
  return m;
}

models::PlanDetail planDetailFromMap(const QVariantMap& map) {
  models::PlanDetail p;
  auto opt = [&map](const char* key) -> std::optional<std::int64_t> {
    const auto it = map.find(key);
    // A missing key and an invalid variant both read as absent. The id, traffic and renew fields
    // then become 0, while the device limit and prices stay empty.
    if (it == map.end() || !it->isValid()) return std::nullopt;
    return it->toLongLong();
  };
  p.id = opt("id").value_or(0);
  p.transferEnable = opt("transfer_enable").value_or(0);
  p.deviceLimit = opt("device_limit");
  p.name = map.value("name").toString().toStdString();
  p.renew = opt("renew").value_or(0);
  for (const auto& k : priceKeys()) p.*k.detail = opt(k.type);
  return p;
}

PlansPageController::PlansPageController(PlansHooks hooks, QObject* parent) : QObject(parent), h_(std::move(hooks)) {
  // Card and error texts are looked up when read, so a language switch needs only this signal to
  // refresh them.
  l10n::followLocale(this, &PlansPageController::changed);
}

void PlansPageController::setCurrentTab(int tab) {
  if (tab < 0 || tab > 2 || tab == tab_) return;
  tab_ = tab;
  emit changed();
}

QVariantList PlansPageController::busyPlans() const {
  QVariantList out;
  for (qlonglong id : busy_) out << id;
  return out;
}

QVariantList PlansPageController::cards(int tab) const {
  QVariantList out;
  const QStringList& colors = cardColors();
  for (const auto& plan : plans_) {
    if (!passesTab(plan, tab)) continue;
    QVariantMap c;
    c["id"] = qlonglong(plan.id);
    c["name"] = common::shownText(QString::fromStdString(plan.name));
    // The colour goes by the cards already put out, not by the plan's place in the full list, so a
    // plan can change colour between tabs. The 30th card has index 29, and 29 % 29 gives the first
    // colour again.
    c["color"] = colors[out.size() % colors.size()];
    const auto price = planPriceInfo(plan);
    c["hasPrice"] = price.has_value();
    c["priceText"] = price ? price->priceText : QString();
    c["periodLabel"] = price ? price->periodLabel : QString();
    // Absent and 0 traffic both read as unlimited, so the value is dereferenced only when it is
    // there. A device limit of 0, in contrast, is shown as "0".
    c["traffic"] = plan.transferEnable.value_or(0) != 0 ? QString::number(*plan.transferEnable) + " GB" : plansText("unlimited");
    c["devices"] = plan.deviceLimit ? QString::number(*plan.deviceLimit) : plansText("subjectToPackageDescription");
    const PlanContent content = planContent(plan.content);
    c["contentKind"] = content.kind == PlanContent::Features ? "features" : content.kind == PlanContent::Html ? "html" : "";
    QVariantList features;
    for (qsizetype i = 0; i < content.features.size(); ++i)
      features << QVariantMap{{"text", content.features[i]}, {"support", content.supported[i]}};
    c["features"] = features;
    // The description is laid out whole in its box: as long as release notes at most.
    c["html"] = common::cutForShowing(content.html, api::kShownNotesCharacters, api::kShownNotesLines);
    out << c;
  }
  return out;
}

QFuture<void> PlansPageController::startFetch() {
  loading_ = true;
  errorText_.reset();
  emit changed();
  // Shared with the continuation, which finishes it after the reply has been stored: whoever waits
  // on the returned future finds the new state in place.
  auto done = std::make_shared<QPromise<void>>();
  done->start();
  QFuture<void> finished = done->future();
  h_.fetchPlans().then(this, [this, done](const common::Result<std::vector<models::Plan>>& r) {
    // Each completed fetch replaces the list.
    if (r) {
      // A success without data empties the list.
      plans_ = r.data.value_or(std::vector<models::Plan>{});
    } else {
      // Kept as a message key plus the panel's words, so errorText can translate it anew after a
      // language switch. The plans fetched earlier stay in plans_.
      errorText_ = l10n::TableMessage{"getPlanDetailFailed", "", QString::fromStdString(r.error())};
    }
    loading_ = false;
    emit changed();
    done->finish();
  });
  return finished;
}

void PlansPageController::fetchPlans() { (void)startFetch(); }

void PlansPageController::refresh() {
  // A second tap would otherwise start another fetch, and the first pause to end would clear the
  // flag for both.
  if (refreshing_) return;
  refreshing_ = true;
  emit changed();
  afterFetchAndPause(this, startFetch(), *h_.scheduler, [this] {
    refreshing_ = false;
    emit changed();
  });
}

void PlansPageController::buy(qlonglong planId) {
  // Busy is kept per plan id, so different plans can be fetched side by side.
  if (busy_.contains(planId)) return;
  busy_.insert(planId);
  emit changed();
  h_.fetchPlanDetail(planId).then(this, [this, planId](const common::Result<models::PlanDetail>& r) {
    // Cleared before the outcome is looked at, so the button is free again after success and
    // failure alike.
    busy_.remove(planId);
    emit changed();
    if (r && r.data) {
      emit detailReady(planDetailMap(*r.data));
    } else if (h_.showError) {
      h_.showError(plansText("gettingPlanInfoFailed") + ":" + withoutException(r.error()));
    }
  });
}

}  // namespace app::plans
