/*
 * Ties a page's QML function to the navigator's back requests, as a guard added once the item is
 * complete. A function that throws keeps the page, just as a falsy answer does.
 */
#include "app/widgets/pop_scope.h"

#include "app/common/navigator.h"
#include "app/widgets/widget_kit.h"

namespace app::widgets {

void CommonPopScope::setWillPop(const QJSValue& f) {
  willPop_ = f;
  emit willPopChanged();
}

bool CommonPopScope::allowPop() {
  if (!willPop_.isCallable()) return true;
  const QJSValue answer = willPop_.call();
  return !answer.isError() && answer.toBool();
}

void CommonPopScope::componentComplete() {
  QQuickItem::componentComplete();
  if (auto* nav = qobject_cast<common::AppNavigator*>(widgetKit().navigator())) {
    nav->addPopGuard(this, [this] { return allowPop(); });
  }
}

}  // namespace app::widgets
