/*
 * Keeps the page view in step with the app's navigation state and routes taps and back requests. A
 * tap goes out through a hook and changes nothing here; the view moves only when the app calls
 * setNavigation with the new state. Opened screens sit on one navigator per page in the wide
 * layout, or on a shared cover in the mobile one, and back asks the one in use before it turns to
 * the app. Hooks may be left empty, and the matching action then does nothing.
 */
#include "app/home/home_frame.h"

#include <QQmlEngine>
#include <QVariantMap>

#include <algorithm>

#include "app/home/dashboard.h"

namespace app::home {

namespace {

// Only the pointer is passed on, so the wire names have to be null-terminated.
QString nameOf(enums::PageLabel label) { return QString::fromUtf8(enums::wireName(label).data()); }

}  // namespace

std::optional<int> pageIndexOf(const std::vector<models::NavigationItem>& items, enums::PageLabel label) {
  const auto it = std::ranges::find(items, label, &models::NavigationItem::label);
  if (it == items.end()) return std::nullopt;
  return static_cast<int>(it - items.begin());
}

std::string navigationTextKey(const models::NavigationItem& item) {
  // A profile item without a description falls back to its label name.
  if (item.label == enums::PageLabel::profile && item.description) return *item.description;
  return std::string(enums::wireName(item.label));
}

bool animatesPageChange(bool settingOn, bool mobile, bool forbidden) { return settingOn && mobile && !forbidden; }

bool pageBuilt(enums::PageLabel label) { return label == enums::PageLabel::dashboard; }

std::optional<std::string> restartQuestion(enums::CoreStatus status) {
  switch (status) {
    case enums::CoreStatus::connecting:
      return std::nullopt;
    case enums::CoreStatus::connected:
      return "forceRestartCoreTip";
    case enums::CoreStatus::disconnected:
      return "restartCoreTip";
  }
  return std::nullopt;
}

HomeFrame::HomeFrame(FrameHooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)), cover_(this) {
  // The cover is a member of the frame and is handed to QML by invokable methods, so the QML
  // engine must not delete it.
  QQmlEngine::setObjectOwnership(&cover_, QQmlEngine::CppOwnership);
}

void HomeFrame::setNavigation(const models::NavigationState& state, bool showLabel, bool animateToPage) {
  // The old state is copied before it is overwritten, because the checks below compare the two.
  const models::NavigationState before = state_;
  const bool labelsChanged = showLabel != showLabel_;
  state_ = state;
  showLabel_ = showLabel;
  animateToPage_ = animateToPage;
  const std::optional<int> target = pageIndexOf(state_.navigationItems, state_.pageLabel);
  if (!placed_) {
    // A label none of the items carries starts on the first page.
    placed_ = true;
    // The index is set directly because moveTo stays silent when the target equals the initial 0,
    // and the first placement has to be signalled even then.
    pageIndex_ = target.value_or(0);
    emit changed();
    emit pageMoved(pageIndex_, false);
    return;
  }
  // The animation setting is stored by now but isn't compared: a change to it alone sends no
  // signal and takes effect at the next move.
  if (state_ == before && !labelsChanged) return;
  // Sent before any move, so that listeners can read the new items before the page index changes.
  emit changed();
  if (state_.navigationItems.size() != before.navigationItems.size()) {
    // A resize across 600, the logs switch or the links file: land on the
    // label's page at once; without it the view stays (within the new list).
    if (target) {
      moveTo(*target, false);
    } else if (pageIndex_ >= static_cast<int>(state_.navigationItems.size())) {
      // On index 3 of four items, a cut to three moves the view to 2. The cast comes before the
      // subtraction so that an empty list gives -1, raised to 0, and not a huge unsigned number.
      moveTo(std::max(0, static_cast<int>(state_.navigationItems.size()) - 1), false);
    }
  } else if (state_.pageLabel != before.pageLabel && target) {
    moveTo(*target, animatesPageChange(animateToPage_, mobile(), false));
  }
}

void HomeFrame::moveTo(int index, bool animate) {
  if (index == pageIndex_) return;
  pageIndex_ = index;
  emit pageMoved(index, animate);
}

QVariantList HomeFrame::items() const {
  QVariantList out;
  for (const models::NavigationItem& item : state_.navigationItems) {
    out.push_back(QVariantMap{
        {"label", nameOf(item.label)},
        {"textKey", QString::fromStdString(navigationTextKey(item))},
        {"icon", item.icon ? QString::fromStdString(*item.icon) : QString()},
        {"keep", item.keep},
        {"built", pageBuilt(item.label)},
    });
  }
  return out;
}

QString HomeFrame::pageLabel() const { return nameOf(state_.pageLabel); }

void HomeFrame::setLoading(bool on) {
  if (on == loading_) return;
  loading_ = on;
  emit loadingChanged();
}

void HomeFrame::setDashboardCards(const QStringList& names) {
  if (names == dashboardCards_) return;
  dashboardCards_ = names;
  emit dashboardCardsChanged();
}

// Stored names that match no card are lost in the conversion and so have no effect on what can be
// added.
QStringList HomeFrame::addableCards() const { return widgetNames(addableWidgets(widgetsNamed(dashboardCards_))); }

QString HomeFrame::coreStatus() const { return QString::fromUtf8(enums::wireName(coreStatus_).data()); }

void HomeFrame::setCoreStatus(enums::CoreStatus status) {
  if (status == coreStatus_) return;
  coreStatus_ = status;
  emit coreStatusChanged();
}

void HomeFrame::handleConnection() {
  const std::optional<std::string> question = restartQuestion(coreStatus_);
  if (!question || !hooks_.confirm) return;
  // Passing this as context ties the continuation to the frame's thread and lifetime. The restart
  // hook is copied into it, and a dismissed question (no value) compares unequal to true, just
  // like a refusal.
  hooks_.confirm(*question).then(this, [restart = hooks_.restartCore](std::optional<bool> answer) {
    if (answer == true && restart) (void)restart();
  });
}

void HomeFrame::storeDashboardCards(const QStringList& names) {
  if (hooks_.storeDashboardCards) hooks_.storeDashboardCards(names);
}

void HomeFrame::select(const QString& label) {
  const auto page = enums::fromWire<enums::PageLabel>(label.toStdString());
  if (page && hooks_.toPage) hooks_.toPage(*page);
}

void HomeFrame::toggleShowLabel() {
  // Asks for the opposite of the value held, which changes only when setNavigation brings the new
  // one back.
  if (hooks_.setShowLabel) hooks_.setShowLabel(!showLabel_);
}

common::PageNavigator* HomeFrame::navigatorFor(const QString& label) {
  if (mobile()) return &cover_;
  const auto page = enums::fromWire<enums::PageLabel>(label.toStdString());
  if (!page) return nullptr;
  // The reference points into the map: a missing page gets a null entry, and the assignment below
  // fills it. Later calls then return the same navigator, with its open screens.
  common::PageNavigator*& nav = pages_[*page];
  if (nav == nullptr) {
    nav = new common::PageNavigator(this);
    QQmlEngine::setObjectOwnership(nav, QQmlEngine::CppOwnership);
  }
  return nav;
}

bool HomeFrame::back() {
  common::PageNavigator* nav = mobile() ? &cover_ : nullptr;
  if (!nav) {
    // Looked up with find, so a back request doesn't create a navigator for a page that never
    // asked for one.
    const auto it = pages_.find(state_.pageLabel);
    if (it != pages_.end()) nav = it->second;
  }
  // With no navigator, or nothing on it to pop, the request falls through to the app.
  if (nav && nav->pop()) return true;
  if (hooks_.backOrExit) (void)hooks_.backOrExit();
  return false;
}

void HomeFrame::attachNavigator(QObject* navigator) {
  // The frame is the last word on back requests that no page refused; the
  // app never pops it.
  if (auto* nav = qobject_cast<common::AppNavigator*>(navigator)) nav->setBackHandler(this, [this] { back(); });
}

void HomeFrame::reportContentWidth(double viewWidth, double contentWidth) {
  // A view of 1000 with 912 of content gives 88 for the rail. The mobile layout reports 0, and
  // content wider than the view is held at 0 too.
  if (hooks_.setSideWidth) hooks_.setSideWidth(mobile() ? 0 : std::max(0.0, viewWidth - contentWidth));
}

}  // namespace app::home
