#pragma once

// The one object through which views, tray and hot keys act: it brings the
// engine up, applies the current profile, starts and stops the proxy,
// switches the mode and node choices, keeps the profiles, and leaves the app
// in order. Its state lives in the app's notifiers; it keeps almost none.

#include <QByteArray>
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
#include "app/models/app.h"
#include "app/models/config.h"
#include "app/models/core.h"
#include "app/models/profile.h"

#include <nlohmann/json.hpp>

namespace app::common {
class AutoLaunch;
class Tray;
class Window;
}  // namespace app::common

namespace app::providers {
class AppProviders;
}

namespace app::state {
class GlobalState;
}

namespace app::controller {

class Engine;

/// What the controller reaches outside the engine, the global state and the
/// notifiers; each hook is optional (a platform without the facility leaves it empty).
struct ControllerHooks {
  /// The administrator step that TUN needs.
  std::function<QFuture<enums::AuthorizeCode>()> authorizeCore{};
  /// The modification stamp of a profile's file, none when it has none.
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
  /// The save dialog: writes `bytes` to the chosen file; false when cancelled.
  std::function<QFuture<bool>(const std::string& fileName, const QByteArray& bytes)> saveFile{};

  /// A profile's download from its URL with its file saved: the new record.
  std::function<QFuture<models::Profile>(const models::Profile& profile)> downloadProfile{};
  /// Downloads a profile again when its file is missing and it has a URL.
  std::function<QFuture<void>(const models::Profile& profile)> checkProfileFile{};
  /// The check for a newer app: its manifest record, none when up to date or unreadable.
  std::function<QFuture<std::optional<nlohmann::ordered_json>>()> checkForUpdate{};
  /// Restores the stored panel sign-in token; clears the account's user and subscription records.
  std::function<QFuture<void>()> loadSavedToken{};
  std::function<void()> clearAccount{};
  /// Releases the HTTP clients at exit.
  std::function<QFuture<void>()> disposeHttp{};
  /// Hides the window, leaving the app running.
  std::function<QFuture<void>()> back{};
  /// The local address text.
  std::function<std::string()> localIpAddress{};
  /// The platform's brightness now.
  std::function<models::Brightness()> brightness{};
  /// The debouncer shared with the rest of the app; the controller's own when none.
  common::Debouncer* debouncer = nullptr;
  common::Window* window = nullptr;
  common::Tray* tray = nullptr;
  common::AutoLaunch* autoLaunch = nullptr;
};

class AppController final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kMinConnecting{300};
  /// The exit ends the app this long after it began at the latest, whatever a step is doing.
  static constexpr std::chrono::milliseconds kExitWatchdog{300};
  static constexpr std::size_t kDelayBatch = 100;
  static constexpr std::chrono::milliseconds kDelayFlush{0};
  static constexpr std::size_t kProfileListCapacity = 500;

  AppController(state::GlobalState& global, providers::AppProviders& providers, Engine& engine,
                common::Scheduler& scheduler, ControllerHooks hooks = {}, QObject* parent = nullptr);
  ~AppController() override;

  /// The stamp of the current profile's file at the last engine setup.
  std::optional<std::int64_t> lastProfileModified;

  // ---- engine lifecycle ----
  /// The start-up: tray, profile and app updates, window, then the engine
  /// connected and initialised, the profile applied and the first status chosen.
  QFuture<void> init();
  QFuture<void> connectCore();
  QFuture<void> initCore();
  QFuture<void> initStatus();
  /// A call while an earlier one is still bringing the engine up shares its outcome.
  QFuture<void> tryStartCore();
  QFuture<void> restartCore();
  /// The granted TUN state, or none (the engine was restarted and applies the profile anew).
  QFuture<std::optional<bool>> requestAdmin(bool enableTun);
  /// Runs `job` with an optional loading indicator; a failure is logged and
  /// shown (notice, or a message dialog when `silence` is false) and gives false.
  QFuture<bool> safeRun(std::function<QFuture<void>()> job, std::optional<std::string> title = std::nullopt,
                        bool needLoading = false, bool silence = true);

  // ---- profiles and configuration ----
  QFuture<void> applyProfile(bool silence = false);
  void applyProfileDebounce(bool silence = false);
  QFuture<void> setupKorvoConfig();
  QFuture<void> updateKorvoConfig();
  void updateKorvoConfigDebounce();
  /// Never fails: an empty or failed fetch leaves the groups empty.
  QFuture<void> updateGroups();
  void updateGroupsDebounce();
  QFuture<void> updateProviders();
  /// The current profile changed: delays dropped, the profile applied, new log and connection lists.
  void handleChangeProfile();
  /// Stores the profile; it becomes current when none is.
  QFuture<void> addProfile(const models::Profile& profile);
  /// Downloads and stores the profile (applied when current); fails when the download fails.
  QFuture<void> updateProfile(const models::Profile& profile);
  /// Stores the profile, applied when it is the current one.
  void setProfileAndAutoApply(const models::Profile& profile);
  void setProfile(const models::Profile& profile);
  /// Removes the profile and its files; the next profile becomes current, or
  /// the proxy stops when none is left.
  QFuture<void> deleteProfile(const std::string& profileId);
  /// Removes the profile's file and its provider directory.
  QFuture<void> clearEffect(const std::string& profileId);
  /// Updates each due profile in turn; a failure is logged and the rest go on.
  QFuture<void> autoUpdateProfiles();
  void updateCurrentGroupName(const std::string& groupName);
  void updateCurrentSelectedMap(const std::string& groupName, std::string proxyName);

  // ---- status, mode, proxies and delays ----
  QFuture<void> updateStatus(bool isStart);
  void updateStart();
  void updateRunTime();
  QFuture<void> updateTraffic();
  void changeMode(enums::Mode mode);
  void updateMode();
  QFuture<void> changeProxy(const std::string& groupName, const std::string& proxyName);
  /// Debounced per group: a choice in one group never replaces a pending one in another.
  void changeProxyDebounce(const std::string& groupName, const std::string& proxyName);
  std::optional<std::string> getCurrentGroupName() const;
  std::optional<std::string> getSelectedProxyName(const std::string& groupName) const;
  std::int64_t getProxiesColumns() const;
  std::vector<models::Group> getCurrentGroups() const;
  std::string getRealTestUrl(const std::optional<std::string>& testUrl) const;
  void addSortNum();
  void setDelay(const models::Delay& delay);
  /// Tests the distinct names, 100 at a time: each name stands for the node
  /// it resolves to, tested under its group's test URL, else `testUrl`, else
  /// the setting. Marked under way first, then given the engine's result.
  QFuture<void> delayTest(const std::vector<std::string>& names, const std::optional<std::string>& testUrl = {});
  void addCheckIpNumDebounce();
  QFuture<void> updateLocalIp();
  void updateSystemProxy();
  void updateTun();

  // ---- update check, exit, clearing and the rest ----
  QFuture<void> autoCheckUpdate();
  /// Acts on the update record (none: up to date or unreadable).
  QFuture<void> checkUpdateResultHandle(const std::optional<nlohmann::ordered_json>& record, bool handleError = false);
  /// The close button and the back action: nothing while blocked, to the
  /// background when minimising on exit is on, else the exit.
  QFuture<void> handleBackOrExit();
  /// Leaves the app in order; the process ends through `exitApp` with status 0.
  QFuture<void> handleExit();
  /// Whether the exit sequence has begun.
  bool exiting() const { return exiting_; }
  QFuture<void> savePreferences();
  void savePreferencesDebounce();
  /// Removes the stored settings and puts (and saves) the defaults in force.
  QFuture<void> handleClear();
  void backBlock();
  void unBackBlock();
  QFuture<void> updateVisible();
  QFuture<void> updateTray();
  void updateAutoLaunch();
  void updateViewSize(const models::Size& size);
  void updateBrightness();
  void toPage(enums::PageLabel page);
  void updateOrAddHotKeyAction(const models::HotKeyAction& action);
  void addLog(const models::Log& log);
  /// Offers the current log lines for saving as "Brindor_YYYY-MM-DD.log"; false when cancelled.
  QFuture<bool> exportLogs();
  /// The same for the given lines.
  QFuture<bool> exportLogs(const std::vector<std::string>& lines);

 private:
  QFuture<void> setupKorvoConfigNow();
  QFuture<void> updateKorvoConfigNow();
  QFuture<void> fetchGroups(int attempt);
  QFuture<void> delayChunks(std::shared_ptr<std::vector<QFuture<void>>> tests, std::size_t from);
  /// A delay result, stored with the others that come before the next turn of the loop.
  void queueDelay(models::Delay delay);
  void flushDelays();
  QFuture<void> autoUpdateFrom(std::shared_ptr<std::vector<models::Profile>> due, std::size_t index);
  /// Runs the automatic update again once an engine is up, when a pass
  /// failed while none was initialised (its checks could not be run).
  void retryUpdatesForEngine();
  QFuture<void> delay(std::chrono::milliseconds d);
  const models::Profile* currentProfile() const;

  state::GlobalState& global_;
  providers::AppProviders& providers_;
  Engine& engine_;
  common::Scheduler& scheduler_;
  ControllerHooks hooks_;
  common::Debouncer ownDebouncer_;
  common::Debouncer& debouncer_;
  // The bring-up that `tryStartCore` started and that has not ended yet.
  std::optional<QFuture<void>> startingCore_;
  std::map<std::string, common::Scheduler::TimerId> proxyTimers_;
  std::vector<models::Delay> queuedDelays_;
  bool exiting_ = false;
  bool saveFailureShown_ = false;  // since the last save that landed
  /// Releases the HTTP clients without waiting for them (the exit's last step).
  void disposeHttpBeside();
  // The last configuration set up since the engine came up took: after a
  // failed one the engine runs its built-in defaults, which listen on no port.
  bool configInForce_ = false;
  // Restarts between their shutdown and the end of their initialisation:
  // only they talk to the engine then, and a configuration push due
  // meanwhile is sent once the last has initialised.
  int restarting_ = 0;
  QFuture<void> initEngine();  // the engine initialised, nothing applied
  int restarts_ = 0;
  int engineComingUp_ = 0;  // restarts between their shutdown and the new engine's initialisation
  bool pushAfterRestart_ = false;
  bool updatesWaitForEngine_ = false;
  void endRestart();
};

/// True for an address the app may hand to the system: http or https with a host.
bool isWebLink(const std::string& url);

/// True for "GLOBAL" and any name that holds it in upper case.
bool isGlobalGroup(const std::string& name);

}  // namespace app::controller
