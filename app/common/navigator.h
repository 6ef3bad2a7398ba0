#pragma once

// The app's navigator: named routes over one stack of pages. The views apply
// what it decides to a StackView; tests use it without any view, or put a
// fake `Navigator` in its place.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <map>
#include <vector>

namespace app::common {

/// How a pushed page comes in: a slide from the right on the mobile view, a
/// fade on the wider ones.
struct PageTransition {
  enum class Kind { slide, fade };
  Kind kind = Kind::fade;
  int durationMs = 200;
  bool operator==(const PageTransition&) const = default;
};
/// Slide in 500 ms up to a view width of 600, fade in 200 ms above.
PageTransition transitionForWidth(double viewWidth);

/// What pages and controllers ask of the navigator.
class Navigator {
 public:
  virtual ~Navigator() = default;
  /// Pushes the page of a named route; false for an unknown name.
  virtual bool pushNamed(const QString& route) = 0;
  /// Replaces the whole stack with the page of a named route.
  virtual bool replaceAll(const QString& route) = 0;
  virtual bool canPop() const = 0;
  /// Pops the top page; nothing when it is the only one.
  virtual void pop() = 0;
  /// A back request: the top page's pop guards are asked first; true when it popped.
  virtual bool maybePop() = 0;
};

class AppNavigator final : public QObject, public Navigator {
  Q_OBJECT
  Q_PROPERTY(QStringList stack READ stack NOTIFY stackChanged)
  Q_PROPERTY(bool canPop READ canPop NOTIFY stackChanged)
  Q_PROPERTY(double viewWidth READ viewWidth WRITE setViewWidth NOTIFY viewWidthChanged)
  Q_PROPERTY(bool slideTransition READ slideTransition NOTIFY viewWidthChanged)
  Q_PROPERTY(int transitionDuration READ transitionDuration NOTIFY viewWidthChanged)

 public:
  /// The route names of the app, "/" first.
  static const QStringList& routeNames();

  /// `pages` maps route names to the page each shows; the stack starts at `initialRoute`.
  explicit AppNavigator(std::map<QString, QUrl> pages, const QString& initialRoute = QStringLiteral("/"),
                        QObject* parent = nullptr);

  Q_INVOKABLE bool pushNamed(const QString& route) override;
  Q_INVOKABLE bool replaceAll(const QString& route) override;
  bool canPop() const override { return stack_.size() > 1; }
  Q_INVOKABLE void pop() override;
  Q_INVOKABLE bool maybePop() override;

  /// A guard on the page now on top: asked on every back request while that
  /// page is on top and `owner` lives; false refuses the pop.
  void addPopGuard(QObject* owner, std::function<bool()> allow);
  void removePopGuards(QObject* owner);
  /// What a back request does once no guard refused it and only the first
  /// page is left, while `owner` lives (the home frame's own back action).
  /// One at a time: a new one replaces the last.
  void setBackHandler(QObject* owner, std::function<void()> handler);

  Q_INVOKABLE QUrl pageOf(const QString& route) const;
  QStringList stack() const { return stack_; }
  double viewWidth() const { return viewWidth_; }
  void setViewWidth(double width);
  PageTransition transition() const { return transitionForWidth(viewWidth_); }
  bool slideTransition() const { return transition().kind == PageTransition::Kind::slide; }
  int transitionDuration() const { return transition().durationMs; }

 signals:
  void stackChanged();
  void viewWidthChanged();
  /// For the StackView: push the page, replace everything with it, or pop.
  void pushRequested(const QString& route, const QUrl& page);
  void replaceAllRequested(const QString& route, const QUrl& page);
  void popRequested();

 private:
  struct Guard {
    int depth;
    QPointer<QObject> owner;
    std::function<bool()> allow;
  };

  std::map<QString, QUrl> pages_;
  QStringList stack_;
  std::vector<Guard> guards_;
  QPointer<QObject> backOwner_;
  std::function<void()> backHandler_;
  double viewWidth_ = 0;
};

/// The screens one page opens inside its own area, above the page itself:
/// the home frame gives each of its pages one on a wide window (so a pushed
/// screen stays beside the rail) and one over the whole frame on a narrow one.
/// A view applies what it decides to a StackView whose first item is the page.
class PageNavigator final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int depth READ depth NOTIFY depthChanged)
  Q_PROPERTY(bool canPop READ canPop NOTIFY depthChanged)

 public:
  using QObject::QObject;

  /// Screens above the page.
  int depth() const { return depth_; }
  bool canPop() const { return depth_ > 0; }
  /// Opens the screen of `page` made with `properties` above the others.
  Q_INVOKABLE void push(const QUrl& page, const QVariantMap& properties = {});
  /// Closes the top screen; false, changing nothing, when only the page is left.
  Q_INVOKABLE bool pop();

 signals:
  void depthChanged();
  void pushRequested(const QUrl& page, const QVariantMap& properties);
  void popRequested();

 private:
  int depth_ = 0;
};

}  // namespace app::common
