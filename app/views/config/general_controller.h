#pragma once

// The General page of the basic configuration and its ports dialog: each row
// reads one field of a settings record and writes a changed copy back
// through the record's notifier. Validation gives the message shown under a
// field, empty when the text is valid.

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <functional>
#include <optional>

#include "app/providers/config.h"

namespace app::views::config {

/// The keep-alive interval: not empty, an integer (0 and negatives pass).
QString keepAliveError(const QString& text);
/// The test URL: not empty, starting with "http://", "https://" or "ftp://".
QString testUrlError(const QString& text);
/// One port field labelled `label`: not empty, an integer in 1024..49151,
/// and (trimmed) unlike every text of `others` (trimmed).
QString portError(const QString& text, const QString& label, const QStringList& others);

/// The user agents offered, "Default" (none) first.
inline constexpr std::array<const char*, 2> kUserAgents = {"korvo-sorrel/v2.4.2", "KorvoforWindows/0.19.23"};

/// The ports dialog: five texts read once when it opens, the further four
/// shown only when expanded.
class PortDialogState final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList texts READ texts NOTIFY textsChanged)
  Q_PROPERTY(QStringList labels READ labels CONSTANT)
  Q_PROPERTY(QStringList errors READ errors NOTIFY textsChanged)
  Q_PROPERTY(bool expanded READ expanded NOTIFY expandedChanged)

 public:
  using Confirm = std::function<QFuture<std::optional<bool>>()>;
  PortDialogState(providers::PatchKorvoConfig& korvo, Confirm confirm, QObject* parent = nullptr);

  QStringList texts() const { return texts_; }
  QStringList labels() const;
  /// Per field, the message of a shown field; hidden fields give none.
  QStringList errors() const;
  bool expanded() const { return expanded_; }

  Q_INVOKABLE void setText(int index, const QString& text);
  /// Shows or hides the further four; their texts stay.
  Q_INVOKABLE void handleMore();
  /// Writes all five ports in one copy and closes, when every shown field is
  /// valid. A hidden field that is no longer valid expands the dialog to show
  /// its message instead, so that nothing but integers is stored.
  Q_INVOKABLE bool handleUpdate();
  /// After "Confirm": the default ports, then closes.
  Q_INVOKABLE void handleReset();

 signals:
  void textsChanged();
  void expandedChanged();
  void closed();

 private:
  QString errorAt(int index) const;

  providers::PatchKorvoConfig& korvo_;
  Confirm confirm_;
  QStringList texts_;
  bool expanded_ = false;
};

struct GeneralNotifiers {
  providers::PatchKorvoConfig& korvo;
  providers::ConfigField<models::AppSettingProps>& appSetting;
  providers::ConfigField<models::NetworkProps>& networkSetting;
};

class GeneralController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString ua READ ua NOTIFY korvoChanged)
  Q_PROPERTY(QStringList uaOptions READ uaOptions CONSTANT)
  Q_PROPERTY(QString keepAliveInterval READ keepAliveInterval NOTIFY korvoChanged)
  Q_PROPERTY(QString testUrl READ testUrl NOTIFY appSettingChanged)
  Q_PROPERTY(QString defaultTestUrl READ defaultTestUrl CONSTANT)
  Q_PROPERTY(int mixedPort READ mixedPort NOTIFY korvoChanged)
  Q_PROPERTY(QVariantList hosts READ hosts NOTIFY korvoChanged)
  Q_PROPERTY(QVariantMap switches READ switches NOTIFY switchesChanged)

 public:
  using Confirm = PortDialogState::Confirm;
  GeneralController(GeneralNotifiers notifiers, Confirm confirm, QObject* parent = nullptr);

  /// The current user agent, empty for none ("Default").
  QString ua() const;
  /// "" (Default) and the two agents.
  QStringList uaOptions() const;
  QString keepAliveInterval() const;
  QString testUrl() const;
  QString defaultTestUrl() const;
  int mixedPort() const;
  /// [host, value] pairs in order.
  QVariantList hosts() const;
  /// Per switch row (by its field name): its value.
  QVariantMap switches() const;

  /// The UA dialog's answer: "" writes none; undefined (dismissed) keeps the current one.
  Q_INVOKABLE void setUa(const QVariant& choice);
  Q_INVOKABLE QString keepAliveError(const QString& text) const;
  /// The dialog's answer as an integer; undefined or a non-integer writes nothing.
  Q_INVOKABLE void setKeepAliveInterval(const QVariant& text);
  Q_INVOKABLE QString testUrlError(const QString& text) const;
  Q_INVOKABLE void setTestUrl(const QVariant& text);
  Q_INVOKABLE void setHosts(const QVariantList& pairs);
  /// Flips the switch row `field`: ipv6, allowLan, unifiedDelay,
  /// appendSystemDns, findProcessMode, tcpConcurrent, geodataLoader,
  /// externalController.
  Q_INVOKABLE void setSwitch(const QString& field, bool on);
  /// A new ports dialog state (owned by the caller's QML).
  Q_INVOKABLE QObject* portDialog();
  /// The REST controller's secret, made when there is none yet.
  Q_INVOKABLE QString secret() const;
  /// Puts the secret on the clipboard.
  Q_INVOKABLE void copySecret() const;

 signals:
  void korvoChanged();
  void appSettingChanged();
  void switchesChanged();

 private:
  GeneralNotifiers n_;
  Confirm confirm_;
};

}  // namespace app::views::config
