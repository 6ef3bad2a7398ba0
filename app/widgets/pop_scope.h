#pragma once

// The pop scope of a page: on every back request to the page now on top, the
// navigator asks `willPop` (a function of the page); false keeps the page.

#include <QJSValue>
#include <QQuickItem>

namespace app::widgets {

class CommonPopScope : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(QJSValue willPop READ willPop WRITE setWillPop NOTIFY willPopChanged)

 public:
  explicit CommonPopScope(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  QJSValue willPop() const { return willPop_; }
  void setWillPop(const QJSValue& f);
  /// The answer for one back request: true when no function is set.
  bool allowPop();

 signals:
  void willPopChanged();

 protected:
  void componentComplete() override;

 private:
  QJSValue willPop_;
};

}  // namespace app::widgets
