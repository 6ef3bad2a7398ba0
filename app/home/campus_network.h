#pragma once

// Campus-network mode: turning it on puts the configuration's campus hosts
// ("<address> <domain>" lines) into the overlay's hosts with its DNS
// `useHosts` and the app's DNS override on, and restarts the engine;
// turning it off takes them out again and puts back the user's own entries
// that they replaced (kept in a record that outlives restarts). Each step
// shows a progress dialog and ends in a message dialog. Only lines whose
// address is an IP literal and whose domain is a host name are taken.

#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/future.h"
#include "app/models/korvo_config.h"

namespace app::home {

/// What enabling changed, per domain: the campus address and the user's
/// entry it replaced (none when it added the domain).
struct CampusEntry {
  std::string domain;
  std::string address;
  std::optional<std::string> previous;
  bool operator==(const CampusEntry&) const = default;
};

/// Whether "<address> <domain>" is taken: one space, an IP literal and a host name.
std::optional<std::pair<std::string, std::string>> campusLine(const std::string& line);
/// `hosts` with the campus lines in (a later line for a domain wins), and the record of the change.
std::pair<models::StringMap, std::vector<CampusEntry>> withCampusHosts(const models::StringMap& hosts,
                                                                         const std::vector<std::string>& lines);
/// `hosts` with the record undone: campus entries still in place go, replaced ones come back.
models::StringMap withoutCampusHosts(const models::StringMap& hosts, const std::vector<CampusEntry>& record);
std::string campusRecordJson(const std::vector<CampusEntry>& record);
std::vector<CampusEntry> campusRecordFrom(const std::string& json);

struct CampusHooks {
  /// The configuration fetched again: its campus lines, or none without a configuration.
  std::function<QFuture<std::optional<std::vector<std::string>>>()> fetchCampusHosts;
  std::function<models::KorvoConfig()> overlay;
  std::function<void(const models::KorvoConfig&)> setOverlay;
  std::function<void(bool)> setOverrideDns;
  std::function<std::string()> loadRecord;
  std::function<void(const std::string&)> saveRecord;
  /// The debounced push of the kernel settings.
  std::function<void()> pushKorvoConfig;
  std::function<QFuture<void>()> restartCore;
  /// The confirmation: true only for confirm. None: the card asks
  /// (`confirmRequested`, answered through `answerConfirm`).
  std::function<QFuture<bool>()> confirm;
  std::function<void(const std::string& title, const std::string& text)> message;
  /// Whether the card is still shown; none: while a card reported itself (`cardShown`).
  std::function<bool()> shown;
  /// Waits before a progress dialog goes (100 ms in the app).
  std::function<QFuture<void>()> closeDelay;
};

class CampusNetwork : public QObject {
  Q_OBJECT
  /// The switch: `useHosts` of the overlay's DNS and the DNS override both on.
  Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
  /// The progress dialog's text; empty while none shows.
  Q_PROPERTY(QString progress READ progress NOTIFY progressChanged)

 public:
  explicit CampusNetwork(CampusHooks hooks, QObject* parent = nullptr);

  bool enabled() const { return enabled_; }
  void setEnabled(bool on);
  QString progress() const { return progress_; }

  /// The switch turned by the user.
  Q_INVOKABLE void toggle(bool on);
  /// The card's confirmation dialog closed: true for confirm.
  Q_INVOKABLE void answerConfirm(bool yes);
  /// A card came (true) or went (false).
  Q_INVOKABLE void cardShown(bool shown) { cards_ += shown ? 1 : -1; }
  QFuture<void> enable();
  QFuture<void> disable();

 signals:
  void enabledChanged();
  void progressChanged();
  void confirmRequested();

 private:
  QFuture<void> run(bool on, const std::vector<std::string>& lines);
  bool isShown() const { return hooks_.shown ? hooks_.shown() : cards_ > 0; }
  void showProgress(const std::string& text);
  void closeProgress();

  CampusHooks hooks_;
  bool enabled_ = false;
  QString progress_;
  int progressId_ = 0;
  int cards_ = 0;
  std::shared_ptr<common::Completer<bool>> pendingConfirm_;
};

}  // namespace app::home
