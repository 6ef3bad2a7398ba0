#pragma once

// The plans page: the panel's plans sorted into three tabs (all, periodic,
// one-time), each card's price line, facts and description, and the Buy
// button that fetches the plan's detail record and hands it on to the plan
// detail page. The QML page binds to it; the home frame keeps one for every
// build of the page.

#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "app/common/base/result.h"
#include "app/models/plan.h"
#include "app/models/plan_detail.h"
#include "app/l10n/table_message.h"

namespace app::common {
class Scheduler;
}

namespace app::plans {

struct PlansHooks {
  std::function<QFuture<common::Result<std::vector<models::Plan>>>()> fetchPlans;
  std::function<QFuture<common::Result<models::PlanDetail>>(std::int64_t)> fetchPlanDetail;
  /// A transient message on the error colour.
  std::function<void(const QString&)> showError;
  common::Scheduler* scheduler = nullptr;
};

/// The hooks on the app's panel client and scheduler, with `showError`.
PlansHooks appPlansHooks(std::function<void(const QString&)> showError);

/// A plan detail record as the detail page's QML takes it, and back.
QVariantMap planDetailMap(const models::PlanDetail& plan);
models::PlanDetail planDetailFromMap(const QVariantMap& map);

class PlansPageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool hasPlans READ hasPlans NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(int currentTab READ currentTab WRITE setCurrentTab NOTIFY changed)
  Q_PROPERTY(QVariantList busyPlans READ busyPlans NOTIFY changed)

 public:
  explicit PlansPageController(PlansHooks hooks, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  QString errorText() const { return l10n::textOf(errorText_); }
  bool hasPlans() const { return !plans_.empty(); }
  bool refreshing() const { return refreshing_; }
  int currentTab() const { return tab_; }
  void setCurrentTab(int tab);
  QVariantList busyPlans() const;
  const std::vector<models::Plan>& plans() const { return plans_; }

  /// The cards of one tab, in the order received: id, name, color, hasPrice,
  /// priceText, periodLabel, traffic, devices, contentKind ("", "features",
  /// "html"), features [{text, support}], html.
  Q_INVOKABLE QVariantList cards(int tab) const;
  /// The fetch of the plans: at start, by Retry, the pull and the refresh.
  Q_INVOKABLE void fetchPlans();
  /// The app-bar refresh: busy until the fetch and 500 ms more have passed.
  Q_INVOKABLE void refresh();
  /// Buy: fetches the plan's detail record; a second tap while it runs does nothing.
  Q_INVOKABLE void buy(qlonglong planId);

 signals:
  void changed();
  /// A detail record came: the detail page opens with it.
  void detailReady(const QVariantMap& plan);

 private:
  QFuture<void> startFetch();

  PlansHooks h_;
  std::vector<models::Plan> plans_;
  bool loading_ = true;
  std::optional<l10n::TableMessage> errorText_;
  bool refreshing_ = false;
  int tab_ = 0;
  QSet<qlonglong> busy_;
};

}  // namespace app::plans
