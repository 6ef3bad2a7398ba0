/*
 * Keeps the route stack and decides pushes, pops and back requests, which signals pass on for a
 * view to carry out. State changes before the signals go out, so a slot already sees the new
 * stack. Pop guards are tied to a page's index in the stack, so they have to go when that page
 * goes. `PageNavigator` works the same way with a plain count instead of routes.
 */
#include "app/common/navigator.h"

#include <algorithm>

namespace app::common {

PageTransition transitionForWidth(double viewWidth) {
  if (viewWidth <= 600) return {PageTransition::Kind::slide, 500};
  return {PageTransition::Kind::fade, 200};
}

const QStringList& AppNavigator::routeNames() {
  static const QStringList names = {"/", "/login", "/register", "/reset_password", "/change_password", "/home"};
  return names;
}

AppNavigator::AppNavigator(std::map<QString, QUrl> pages, const QString& initialRoute, QObject* parent)
    : QObject(parent), pages_(std::move(pages)), stack_{initialRoute} {}

QUrl AppNavigator::pageOf(const QString& route) const {
  auto it = pages_.find(route);
  return it == pages_.end() ? QUrl() : it->second;
}

bool AppNavigator::pushNamed(const QString& route) {
  if (!pages_.contains(route)) return false;
  stack_.append(route);
  emit pushRequested(route, pageOf(route));
  emit stackChanged();
  return true;
}

bool AppNavigator::replaceAll(const QString& route) {
  if (!pages_.contains(route)) return false;
  // The guards and the back handler belong to the pages being replaced. They are cleared before
  // the signals, so that what a slot registers for the new page survives.
  stack_ = {route};
  guards_.clear();
  backOwner_ = nullptr;
  backHandler_ = nullptr;
  emit replaceAllRequested(route, pageOf(route));
  emit stackChanged();
  return true;
}

void AppNavigator::pop() {
  if (!canPop()) return;
  // The index of the top page: with three pages it is 2, and guards at 2 or above go with it.
  const int depth = static_cast<int>(stack_.size()) - 1;
  std::erase_if(guards_, [depth](const Guard& g) { return g.depth >= depth; });
  stack_.removeLast();
  emit popRequested();
  emit stackChanged();
}

bool AppNavigator::maybePop() {
  const int depth = static_cast<int>(stack_.size()) - 1;
  std::erase_if(guards_, [](const Guard& g) { return g.owner.isNull(); });
  // Every guard of the top page is asked, the first page's too, so each may
  // leave its own mode; the page is left only when all allow it.
  bool allowed = true;
  // A copy, because a guard may add or remove guards while it is being asked.
  const auto guards = guards_;
  for (const Guard& g : guards) {
    if (g.depth == depth && g.owner && !g.allow()) allowed = false;
  }
  if (!allowed) return false;
  if (!canPop()) {
    // The handler acts in place of a pop, so the result is still false.
    if (backOwner_ && backHandler_) backHandler_();
    return false;
  }
  pop();
  return true;
}

void AppNavigator::setBackHandler(QObject* owner, std::function<void()> handler) {
  backOwner_ = owner;
  backHandler_ = std::move(handler);
}

void AppNavigator::addPopGuard(QObject* owner, std::function<bool()> allow) {
  // Binds to the page on top now, so a page's guard must be added after its push.
  guards_.push_back({static_cast<int>(stack_.size()) - 1, owner, std::move(allow)});
}

void AppNavigator::removePopGuards(QObject* owner) {
  std::erase_if(guards_, [owner](const Guard& g) { return g.owner == owner || g.owner.isNull(); });
}

void AppNavigator::setViewWidth(double width) {
  if (width == viewWidth_) return;
  // Only a change of transition is signalled: 500 to 550 is stored silently, 590 to 610 emits.
  const PageTransition before = transition();
  viewWidth_ = width;
  if (transition() != before) emit viewWidthChanged();
}

void PageNavigator::push(const QUrl& page, const QVariantMap& properties) {
  if (!page.isValid()) return;
  ++depth_;
  emit pushRequested(page, properties);
  emit depthChanged();
}

bool PageNavigator::pop() {
  if (!canPop()) return false;
  --depth_;
  emit popRequested();
  emit depthChanged();
  return true;
}

}  // namespace app::common
