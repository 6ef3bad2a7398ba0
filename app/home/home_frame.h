#pragma once

// The home frame: every top-level page side by side, switched through the
// rail (wide window) or the bottom bar (600 wide or less). The frame follows
// the current page label and the current navigation items of the app state;
// a tap only asks the app to change the label. It owns the back action of
// the whole frame: the screen a page opened closes first, and only a page
// with nothing open hands over to the app's back-or-exit.

#include <QFuture>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/navigator.h"
#include "app/models/selector.h"

namespace app::home {

/// The first item that carries `label`; none when no item does.
std::optional<int> pageIndexOf(const std::vector<models::NavigationItem>& items, enums::PageLabel label);
/// The text key under an item's icon: the profile item's description ("profileDesc"),
/// every other item's label name.
std::string navigationTextKey(const models::NavigationItem& item);
/// A page change animates only in the mobile layout, with the setting on, when the caller allows it.
bool animatesPageChange(bool settingOn, bool mobile, bool forbidden);
/// Whether the page of `label` has its screen; the others show an empty state.
bool pageBuilt(enums::PageLabel label);

/// What the frame asks of the app (the controller and the settings in the app, fakes in tests).
struct FrameHooks {
  std::function<void(enums::PageLabel)> toPage;
  std::function<void(bool)> setShowLabel;
  std::function<QFuture<void>()> backOrExit;
  /// The part of the view width the rail takes.
  std::function<void(double)> setSideWidth;
  /// The dashboard's cards in their new order (names).
  std::function<void(const QStringList&)> storeDashboardCards;
  /// Asks the text of `textKey` in a confirmation message: true only for an explicit confirm.
  std::function<QFuture<std::optional<bool>>(const std::string& textKey)> confirm;
  /// Restarts the engine.
  std::function<QFuture<void>()> restartCore;
};

/// The question the engine-status button asks before a restart: none while
/// connecting (the press does nothing), a forced restart while connected.
std::optional<std::string> restartQuestion(enums::CoreStatus status);

class HomeFrame final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool mobile READ mobile NOTIFY changed)
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
  Q_PROPERTY(QString pageLabel READ pageLabel NOTIFY changed)
  Q_PROPERTY(int pageIndex READ pageIndex NOTIFY pageMoved)
  Q_PROPERTY(bool showLabel READ showLabel NOTIFY changed)
  Q_PROPERTY(int pageAnimationMs READ pageAnimationMs CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QStringList dashboardCards READ dashboardCards NOTIFY dashboardCardsChanged)
  Q_PROPERTY(QStringList addableCards READ addableCards NOTIFY dashboardCardsChanged)
  Q_PROPERTY(bool canAddCards READ canAddCards NOTIFY dashboardCardsChanged)
  Q_PROPERTY(QString coreStatus READ coreStatus NOTIFY coreStatusChanged)

 public:
  explicit HomeFrame(FrameHooks hooks, QObject* parent = nullptr);

  /// The navigation state with the two settings the frame reads. The first
  /// call places the page view; later ones move it as the label or the
  /// number of items changes.
  void setNavigation(const models::NavigationState& state, bool showLabel, bool animateToPage);

  bool mobile() const { return state_.viewMode == enums::ViewMode::mobile; }
  /// [{label, textKey, icon, keep, built}] of the current items, in order.
  QVariantList items() const;
  /// The destination the rail or the bar marks: the last item of the label, else 0.
  int currentIndex() const { return static_cast<int>(state_.currentIndex); }
  QString pageLabel() const;
  /// The page the page view stands on.
  int pageIndex() const { return pageIndex_; }
  bool showLabel() const { return showLabel_; }
  int pageAnimationMs() const { return 300; }
  bool loading() const { return loading_; }
  void setLoading(bool on);
  /// The stored dashboard cards, by name.
  QStringList dashboardCards() const { return dashboardCards_; }
  void setDashboardCards(const QStringList& names);
  /// The offered cards not stored, in declaration order: the add sheet's cards.
  QStringList addableCards() const;
  /// The edit view's add button shows while some card can be added.
  bool canAddCards() const { return !addableCards().isEmpty(); }
  /// The engine link status by name: connecting, connected or disconnected.
  QString coreStatus() const;
  void setCoreStatus(enums::CoreStatus status);
  /// The engine-status button: nothing while connecting, else a confirmed restart.
  Q_INVOKABLE void handleConnection();
  /// The edited grid's order, stored at every change.
  Q_INVOKABLE void storeDashboardCards(const QStringList& names);

  /// A destination tapped in the rail or the bar.
  Q_INVOKABLE void select(const QString& label);
  /// The rail's menu button: labels shown or hidden, stored with the settings.
  Q_INVOKABLE void toggleShowLabel();
  /// A tap beside the loading card: the overlay goes, the check carries on.
  Q_INVOKABLE void dismissLoading() { setLoading(false); }
  /// The navigator nearest to the page of `label`: its own on a wide window,
  /// the one over the whole frame on a narrow one.
  Q_INVOKABLE app::common::PageNavigator* navigatorFor(const QString& label);
  /// The navigator over the whole frame (narrow window).
  Q_INVOKABLE app::common::PageNavigator* cover() { return &cover_; }
  /// The back action: closes the top screen of the current page's nearest
  /// navigator (true), else hands over to the app's back-or-exit (false).
  Q_INVOKABLE bool back();
  /// Makes the frame the answer to back requests on `navigator` (an
  /// AppNavigator) that no pop guard refuses: the app never pops the frame.
  Q_INVOKABLE void attachNavigator(QObject* navigator);
  /// The content area's width beside the rail, measured on every layout.
  Q_INVOKABLE void reportContentWidth(double viewWidth, double contentWidth);

 signals:
  void changed();
  /// The page view moves to `index`, animated or at once.
  void pageMoved(int index, bool animate);
  void loadingChanged();
  void dashboardCardsChanged();
  void coreStatusChanged();

 private:
  void moveTo(int index, bool animate);

  FrameHooks hooks_;
  models::NavigationState state_;
  bool placed_ = false;
  bool showLabel_ = true;
  bool animateToPage_ = true;
  bool loading_ = false;
  QStringList dashboardCards_;
  enums::CoreStatus coreStatus_ = enums::CoreStatus::connecting;
  int pageIndex_ = 0;
  std::map<enums::PageLabel, common::PageNavigator*> pages_;
  common::PageNavigator cover_;
};

}  // namespace app::home
