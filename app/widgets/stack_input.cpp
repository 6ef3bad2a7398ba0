/*
 * Steers presses during a stack view's transition by following two of its properties, `busy` and
 * `currentItem`. Each new current item is remembered in `pages_`, because a page on its way out is
 * no longer the current item and could not be found otherwise. Both signals end in `refresh`,
 * which works out from the present state which pages need a shield, so the order in which they
 * arrive does not matter. Once the stack is no longer busy, the shields are dropped.
 */
#include "app/widgets/stack_input.h"

#include <QMetaProperty>

#include <algorithm>

namespace app::widgets {
namespace {

/// Takes every press over one page of the stack: a sibling of the page,
/// stacked just above it and kept on its place and size.
class Shield final : public QQuickItem {
 public:
  Shield(QQuickItem* stack, QQuickItem* page) : QQuickItem(stack), page_(page) {
    setObjectName(QStringLiteral("stackInputShield"));
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptTouchEvents(true);
    // With equal z the order among siblings decides, so the shield needs both the page's z and the
    // place right after it.
    setZ(page->z());
    stackAfter(page);
    fit();
    for (auto changed : {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged,
                         &QQuickItem::heightChanged, &QQuickItem::zChanged})
      connect(page, changed, this, &Shield::fit);
    // A page destroyed or taken out of the stack mid-transition takes its shield along.
    connect(page, &QObject::destroyed, this, &QObject::deleteLater);
    // Deletion is deferred here, since this runs inside the page's own signal.
    connect(page, &QQuickItem::parentChanged, this, [this] {
      if (!page_ || page_->parentItem() != parentItem()) deleteLater();
    });
  }
  QQuickItem* page() const { return page_; }

 protected:
  // Accepting is what stops the event; an ignored one would go on to the items beneath.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void touchEvent(QTouchEvent* event) override { event->accept(); }
  void wheelEvent(QWheelEvent* event) override { event->accept(); }

 private:
  void fit() {
    if (!page_) return;
    setPosition(page_->position());
    setSize(page_->size());
    setZ(page_->z());
  }
  QPointer<QQuickItem> page_;
};

// The item tree itself records which page has a shield, so there is no separate list to fall out
// of step when a shield deletes itself.
Shield* shieldOf(const QQuickItem* page) {
  if (!page || !page->parentItem()) return nullptr;
  for (QQuickItem* sibling : page->parentItem()->childItems())
    if (auto* shield = dynamic_cast<Shield*>(sibling); shield && shield->page() == page) return shield;
  return nullptr;
}

}  // namespace

// Shields are children of the stack, not of this object, and would go on taking presses after it.
StackInput::~StackInput() { dropShields(); }

bool StackInput::shielded(const QQuickItem* page) { return shieldOf(page) != nullptr; }

void StackInput::setStack(QQuickItem* stack) {
  if (stack == stack_) return;
  // Must come before `pages_` is cleared, as shields are found through their pages.
  dropShields();
  for (const QMetaObject::Connection& c : connections_) disconnect(c);
  connections_.clear();
  pages_.clear();
  stack_ = stack;
  follow();
  emit stackChanged();
}

void StackInput::follow() {
  if (!stack_ || !stack_->inherits("QQuickStackView")) return;
  const QMetaObject* type = stack_->metaObject();
  // The stack view's type is reached by name only, so its notify signals come as `QMetaMethod` and
  // the slots must be given in the same form.
  const QMetaMethod refresh = metaObject()->method(metaObject()->indexOfSlot("refresh()"));
  const QMetaMethod current = metaObject()->method(metaObject()->indexOfSlot("currentChanged()"));
  connections_.push_back(
      connect(stack_, type->property(type->indexOfProperty("busy")).notifySignal(), this, refresh));
  connections_.push_back(
      connect(stack_, type->property(type->indexOfProperty("currentItem")).notifySignal(), this, current));
  // Takes in the page already showing, for which no change signal will come.
  currentChanged();
}

void StackInput::currentChanged() {
  QQuickItem* current = stack_ ? stack_->property("currentItem").value<QQuickItem*>() : nullptr;
  std::erase_if(pages_, [](const QPointer<QQuickItem>& p) { return p.isNull(); });
  if (current && std::find(pages_.begin(), pages_.end(), current) == pages_.end()) pages_.emplace_back(current);
  refresh();
}

void StackInput::refresh() {
  if (!stack_) return;
  if (!stack_->property("busy").toBool()) return dropShields();
  // The stack starts holding presses back as it becomes busy; the page
  // coming in takes them instead, the others lie under a shield.
  stack_->setFiltersChildMouseEvents(false);
  QQuickItem* current = stack_->property("currentItem").value<QQuickItem*>();
  for (const QPointer<QQuickItem>& page : pages_) {
    if (!page) continue;
    Shield* shield = shieldOf(page);
    // A transition cut short can make a shielded page current again: a pop during a push brings
    // back the covered page, whose shield has to go at once. Deleting null does nothing.
    if (page == current || page->parentItem() != stack_) {
      delete shield;
    } else if (!shield) {
      new Shield(stack_, page);
    }
  }
}

void StackInput::dropShields() {
  for (const QPointer<QQuickItem>& page : pages_) delete shieldOf(page);
}

}  // namespace app::widgets
