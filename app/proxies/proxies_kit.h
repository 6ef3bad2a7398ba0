#pragma once

// The C++ side of the proxies views (QML singleton Quarn.Proxies.ProxiesKit):
// delay texts and colours, the card rules, and the actions of a tap or a
// test, handed to the app through `ProxyActions`.

#include <QFuture>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <string>
#include <vector>

class QQmlEngine;

namespace app::proxies {

/// What the proxies views ask of the app (the app controller in the app, a fake in tests).
class ProxyActions {
 public:
  virtual ~ProxyActions() = default;
  /// The group's saved choice in the current profile.
  virtual std::optional<std::string> savedChoice(const std::string& group) const = 0;
  virtual void updateCurrentSelectedMap(const std::string& group, const std::string& name) = 0;
  virtual void changeProxyDebounce(const std::string& group, const std::string& name) = 0;
  virtual void showNotifier(const std::string& text) = 0;
  /// Tests the names (repeats once, 100 at a time), then asks for a re-sort.
  virtual QFuture<void> delayTest(const std::vector<std::string>& names, const std::optional<std::string>& testUrl) = 0;
};

class ProxiesKit final : public QObject {
  Q_OBJECT

 public:
  explicit ProxiesKit(QObject* parent = nullptr) : QObject(parent) {}

  void setActions(ProxyActions* actions) { actions_ = actions; }
  ProxyActions* actions() const { return actions_; }

  /// {show: "bolt"|"progress"|"timeout"|"value", text, color (or undefined), tappable}; `delay` undefined or null when absent.
  Q_INVOKABLE QVariantMap delayText(const QVariant& delay) const;
  /// {visible, text, color}.
  Q_INVOKABLE QVariantMap delayChip(const QVariant& delay) const;
  /// Whether the pin mark shows; `groupType` is the engine's type name ("URLTest" ...), `savedChoice` undefined when none.
  Q_INVOKABLE bool showsPin(const QString& groupType, const QVariant& savedChoice, const QString& node) const;
  /// The tap on a node card.
  Q_INVOKABLE void changeProxy(const QString& groupType, const QString& group, const QString& node);
  /// The tap on a delay text: a test of this node.
  Q_INVOKABLE void testNode(const QString& node, const QString& testUrl);
  Q_INVOKABLE double clampSheetFraction(double f) const;
  Q_INVOKABLE double snapSheetFraction(double f) const;
  /// The group's test button.
  Q_INVOKABLE void testGroup(const QStringList& nodes, const QString& testUrl);

 private:
  ProxyActions* actions_ = nullptr;
};

/// The process-wide kit.
ProxiesKit& proxiesKit();
/// Registers Quarn.Proxies (the kit singleton) and the QML components on `engine`'s import path.
void registerProxies(QQmlEngine& engine);

}  // namespace app::proxies
