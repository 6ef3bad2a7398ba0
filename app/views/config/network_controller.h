#pragma once

// The Network page: the system proxy and its bypass list, TUN with its
// stack, the automatic system DNS, and the VPN switches the dashboard's
// sheet shows; with the page's reset and the bypass list's own reset.

#include <QFuture>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

#include "app/providers/config.h"

namespace app::views::config {

struct NetworkNotifiers {
  providers::PatchKorvoConfig& korvo;
  providers::ConfigField<models::NetworkProps>& networkSetting;
  providers::ConfigField<models::VpnProps>& vpnSetting;
};

class NetworkController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap switches READ switches NOTIFY changed)
  Q_PROPERTY(QStringList bypassDomain READ bypassDomain NOTIFY changed)
  Q_PROPERTY(QString stack READ stack NOTIFY changed)
  Q_PROPERTY(QStringList stackOptions READ stackOptions CONSTANT)

 public:
  using Confirm = std::function<QFuture<std::optional<bool>>()>;
  NetworkController(NetworkNotifiers notifiers, Confirm confirm, QObject* parent = nullptr);

  /// systemProxy, tun, autoSetSystemDns, vpn, vpnSystemProxy.
  QVariantMap switches() const;
  QStringList bypassDomain() const;
  QString stack() const;
  QStringList stackOptions() const;

  Q_INVOKABLE void setSwitch(const QString& field, bool on);
  Q_INVOKABLE void setBypassDomain(const QStringList& list);
  /// A stack name; undefined (dismissed) changes nothing.
  Q_INVOKABLE void setStack(const QVariant& name);
  /// After "Confirm": the default bypass list; nothing else changes.
  Q_INVOKABLE void resetBypassDomain();
  /// After "Confirm": the VPN defaults (access control kept), then the TUN defaults.
  Q_INVOKABLE void reset();

 signals:
  void changed();

 private:
  NetworkNotifiers n_;
  Confirm confirm_;
};

}  // namespace app::views::config
