#pragma once

// The one object through which views, tray and hot keys act: it brings the
// engine up, applies the current profile, starts and stops the proxy,
// switches the mode and node choices, and leaves the app in order.

#include <QFuture>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/function.h"
#include "app/common/scheduler.h"
#include "app/enum/enum.h"
#include "app/models/core.h"

#include <nlohmann/json.hpp>

namespace app::state {
class GlobalState;
}

namespace app::controller {

class Engine;

/// What the controller reaches outside the engine and the global state; each
/// hook is optional (a platform without the facility leaves it empty).
struct ControllerHooks {
  /// The administrator step that TUN needs.
  std::function<QFuture<enums::AuthorizeCode>()> authorizeCore{};
  /// The modification stamp of a profile's file (ms), none when it has none.
  std::function<std::optional<std::int64_t>(const std::string& profileId)> profileLastModified{};
  /// Restores the DNS servers the app changed; turns the system proxy off.
  std::function<QFuture<void>()> restoreDns{};
  std::function<QFuture<void>()> stopSystemProxy{};
  /// Stores the settings record.
  std::function<QFuture<void>()> savePreferences{};
  /// Ends the process with the given status.
  std::function<void(int status)> exitApp{};
  /// Removes every stored preference.
  std::function<QFuture<void>()> clearPreferences{};
  /// The update dialog: true to download, false to cancel, none when dismissed.
  std::function<QFuture<std::optional<bool>>(const std::string& notes, const std::string& platform,
                                             const std::string& version)>
      showUpdateDialog{};
  /// Opens a link with the system's handler; false when it cannot.
  std::function<bool(const std::string& url)> openUrl{};
  std::function<void(const std::string& text)> showSnackBar{};
  /// The runtime's version text, from which the processor kind is told.
  std::function<std::string()> runtimeVersion{};
  /// The save dialog: writes `bytes` to the chosen file; false when cancelled.
  std::function<QFuture<bool>(const std::string& fileName, const QByteArray& bytes)> saveFile{};
};

/// The run state the controller keeps for the views.
struct RunState {
  enums::CoreStatus coreStatus = enums::CoreStatus::disconnected;
  bool init = false;
  bool realTunEnable = false;
  bool loading = false;
  std::optional<std::int64_t> runTime;  // ms since the start; none while stopped
  std::vector<models::Traffic> traffics;
  models::Traffic totalTraffic;
  std::vector<models::Group> groups;
  std::vector<models::ExternalProvider> providers;
  int checkIpNum = 0;
};

class AppController final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kMinConnecting{300};
  static constexpr std::size_t kMaxTraffics = 30;
  /// Exit waits this long for restoring the system proxy and DNS before its watchdog is armed.
  static constexpr std::chrono::milliseconds kRestoreBudget{3000};
  static constexpr std::chrono::milliseconds kExitWatchdog{300};

  AppController(state::GlobalState& global, Engine& engine, common::Scheduler& scheduler, ControllerHooks hooks = {},
                QObject* parent = nullptr);
  ~AppController() override;

  RunState run;
  /// The stamp of the current profile's file at the last engine setup.
  std::optional<std::int64_t> lastProfileModified;

  /// Connects and initialises the engine, applies the profile, chooses the first status.
  QFuture<void> init();
  QFuture<void> connectCore();
  QFuture<void> initCore();
  QFuture<void> initStatus();
  QFuture<void> tryStartCore();
  QFuture<void> restartCore();
  /// The granted TUN state, or an error (empty text) after a restart.
  QFuture<std::optional<bool>> requestAdmin(bool enableTun);
  /// Runs `job` with an optional loading indicator; a failure is logged and
  /// shown (notice, or a message dialog when `silence` is false) and gives false.
  QFuture<bool> safeRun(std::function<QFuture<void>()> job, std::optional<std::string> title = std::nullopt,
                        bool needLoading = false, bool silence = true);

  QFuture<void> applyProfile(bool silence = false);
  void applyProfileDebounce(bool silence = false);
  QFuture<void> setupKorvoConfig();
  QFuture<void> updateKorvoConfig();
  QFuture<void> updateGroups();
  QFuture<void> updateProviders();

  QFuture<void> updateStatus(bool isStart);
  void updateStart();
  void updateRunTime();
  QFuture<void> updateTraffic();
  void changeMode(enums::Mode mode);
  void updateMode();
  void updateCurrentGroupName(const std::string& groupName);
  void updateCurrentSelectedMap(const std::string& groupName, std::string proxyName);
  QFuture<void> changeProxy(const std::string& groupName, const std::string& proxyName);
  /// Debounced per group: a choice in one group never replaces a pending one in another.
  void changeProxyDebounce(const std::string& groupName, const std::string& proxyName);
  void updateKorvoConfigDebounce();
  void addCheckIpNumDebounce();

  /// Acts on the update record (none: up to date or unreadable).
  QFuture<void> checkUpdateResultHandle(const std::optional<nlohmann::ordered_json>& record, bool handleError = false);
  /// Removes the stored settings and puts (and saves) the defaults in force.
  QFuture<void> handleClear();
  /// Offers the log lines for saving as "Brindor_YYYY-MM-DD.log"; false when cancelled.
  QFuture<bool> exportLogs(const std::vector<std::string>& lines);
  QFuture<void> savePreferences();

  /// Leaves the app in order; the process ends through `exitApp` with status 0.
  QFuture<void> handleExit();

 signals:
  /// Any field of `run` changed.
  void changed();

 private:
  QFuture<void> setupKorvoConfigNow();
  QFuture<void> updateKorvoConfigNow();
  QFuture<void> fetchGroups(int attempt);
  QFuture<void> delay(std::chrono::milliseconds d);
  void notify() { emit changed(); }

  state::GlobalState& global_;
  Engine& engine_;
  common::Scheduler& scheduler_;
  ControllerHooks hooks_;
  common::Debouncer debouncer_;
  std::map<std::string, common::Scheduler::TimerId> proxyTimers_;
  bool exiting_ = false;
};

/// True for an address the app may hand to the system: http or https with a host.
bool isWebLink(const std::string& url);

/// True for "GLOBAL" and any name that holds it in upper case.
bool isGlobalGroup(const std::string& name);

}  // namespace app::controller
