#pragma once

// The DNS page: the override switch, the app's own DNS section (switches,
// texts, the mode, the lists and the nameserver policy) and its fallback
// filter; with the page's reset. Each row writes a copy of the section with
// its one field replaced.

#include <QFuture>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

#include "app/providers/config.h"

namespace app::views::config {

/// The modes offered: the engine refuses "hosts", so it is not among them.
QStringList dnsModeOptions();

class DnsController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool overrideDns READ overrideDns NOTIFY overrideChanged)
  Q_PROPERTY(QVariantMap dns READ dns NOTIFY dnsChanged)
  Q_PROPERTY(QStringList modeOptions READ modeOptions CONSTANT)

 public:
  using Confirm = std::function<QFuture<std::optional<bool>>()>;
  DnsController(providers::PatchKorvoConfig& korvo, providers::ConfigField<bool>& overrideDns, Confirm confirm,
                QObject* parent = nullptr);

  bool overrideDns() const;
  /// Every field by its row name: the switches, "listen", "fakeIpRange",
  /// "geoipCode", "mode" (the mode's own name, "hosts" shown as stored), the
  /// lists, and "nameserverPolicy" as [key, value] pairs.
  QVariantMap dns() const;
  QStringList modeOptions() const { return dnsModeOptions(); }

  Q_INVOKABLE void setOverrideDns(bool on);
  /// enable, useHosts, useSystemHosts, ipv6, respectRules, preferH3, geoip.
  Q_INVOKABLE void setSwitch(const QString& field, bool on);
  /// The empty-text message for the input row `field` (listen, fakeIpRange, geoipCode).
  Q_INVOKABLE QString textError(const QString& field, const QString& text) const;
  /// The dialog's answer, stored as typed; undefined or an empty text writes nothing.
  Q_INVOKABLE void setText(const QString& field, const QVariant& text);
  Q_INVOKABLE void setMode(const QVariant& name);
  /// fakeIpFilter, defaultNameserver, nameserver, fallback, proxyServerNameserver, geosite, ipcidr, domain.
  /// An empty defaultNameserver is refused: the engine sets nothing up without one.
  Q_INVOKABLE void setList(const QString& field, const QStringList& list);
  Q_INVOKABLE void setPolicy(const QVariantList& pairs);
  /// After "Confirm": the section's defaults; the override switch keeps its value.
  Q_INVOKABLE void reset();

 signals:
  void overrideChanged();
  void dnsChanged();

 private:
  template <class F>
  void store(F change);

  providers::PatchKorvoConfig& korvo_;
  providers::ConfigField<bool>& override_;
  Confirm confirm_;
};

}  // namespace app::views::config
