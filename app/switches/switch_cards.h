#pragma once

// The dashboard's outbound-mode card and its three switch cards (TUN, system
// proxy, VPN): the C++ side (QML singleton Quarn.Switches.Kit.SwitchCards).
// The cards only store settings through `SwitchActions`; the settings'
// listeners apply them.

#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <vector>

#include "app/enum/enum.h"

class QQmlEngine;

namespace app::switches {

/// What the cards read and change (the app's notifiers and controller; a fake in tests).
class SwitchActions {
 public:
  virtual ~SwitchActions() = default;
  virtual void changeMode(enums::Mode mode) = 0;
  virtual void setTunEnable(bool on) = 0;
  virtual void setSystemProxy(bool on) = 0;
  virtual void setVpnEnable(bool on) = 0;
};

/// The modes the card offers, in order: rule and global (direct only through the hot key).
std::vector<enums::Mode> offeredModes();

/// The setting items each switch card's sheet lists, in order.
QStringList sheetItems(const QString& card);

class SwitchCards final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(bool tunEnable READ tunEnable NOTIFY changed)
  Q_PROPERTY(bool systemProxy READ systemProxy NOTIFY changed)
  Q_PROPERTY(bool vpnEnable READ vpnEnable NOTIFY changed)
  Q_PROPERTY(QVariantList modes READ modes NOTIFY changed)

 public:
  explicit SwitchCards(QObject* parent = nullptr);
  void setActions(SwitchActions* actions) { actions_ = actions; }
  SwitchActions* actions() const { return actions_; }

  /// The stored values, as the app's notifiers hold them.
  void setState(enums::Mode mode, bool tunEnable, bool systemProxy, bool vpnEnable);

  QString mode() const { return QString::fromUtf8(enums::memberName(mode_).data()); }
  bool tunEnable() const { return tun_; }
  bool systemProxy() const { return systemProxy_; }
  bool vpnEnable() const { return vpn_; }
  /// [{mode, label}] of the offered modes.
  QVariantList modes() const;

  /// A row chosen: "rule" or "global"; anything else is ignored.
  Q_INVOKABLE void chooseMode(const QString& mode);
  /// A switch flipped: "tun", "systemProxy" or "vpn".
  Q_INVOKABLE void flip(const QString& which, bool on);
  Q_INVOKABLE QStringList sheetItems(const QString& card) const { return switches::sheetItems(card); }

 signals:
  void changed();

 private:
  SwitchActions* actions_ = nullptr;
  enums::Mode mode_ = enums::Mode::rule;
  bool tun_ = false;
  bool systemProxy_ = false;
  bool vpn_ = false;
};

SwitchCards& switchCards();
/// Registers Quarn.Switches.Kit (the singleton) on `engine`.
void registerSwitches(QQmlEngine& engine);

}  // namespace app::switches
