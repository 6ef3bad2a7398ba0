#pragma once

// Input on a stack view while it runs a page transition. The stack view
// holds back every press on its pages until the transition ends, so a field
// clicked while its page fades or slides in never takes the focus and the
// typing that follows goes nowhere. `StackInput` lets the page coming in
// (the stack's current item) take presses at once, and lays a shield over
// every other page still shown (the one going out, the one being covered),
// so that a press on those reaches neither them nor a page below.

#include <QPointer>
#include <QQuickItem>

#include <vector>

namespace app::widgets {

class StackInput : public QObject {
  Q_OBJECT
  /// The stack view served; anything that is not a stack view is left alone.
  Q_PROPERTY(QQuickItem* stack READ stack WRITE setStack NOTIFY stackChanged)

 public:
  explicit StackInput(QObject* parent = nullptr) : QObject(parent) {}
  ~StackInput() override;
  QQuickItem* stack() const { return stack_; }
  void setStack(QQuickItem* stack);

  /// Whether `page` lies under a shield now.
  static bool shielded(const QQuickItem* page);

 signals:
  void stackChanged();

 private slots:
  void currentChanged();
  void refresh();

 private:
  void follow();
  void dropShields();

  QPointer<QQuickItem> stack_;
  // Every page that has been the stack's current item and still exists.
  std::vector<QPointer<QQuickItem>> pages_;
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace app::widgets
