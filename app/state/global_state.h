#pragma once

// The one app-wide state holder: the stored settings record and the runtime
// state record in force (every notifier mirrors its changes here before its
// listeners hear of them), the start-up steps up to the first view, and the
// 1 s update loop that runs while the proxy runs.

#include <QFuture>
#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/base/datetime.h"
#include "app/common/color_scheme.h"
#include "app/common/scheduler.h"
#include "app/models/app.h"
#include "app/models/config.h"

namespace app::common {
class AppPath;
class CoreController;
class DialogService;
class Preferences;
class SingleInstanceLock;
class Window;
struct LockAttempt;
}  // namespace app::common

namespace app::state {

/// One step of the update loop; a failed future stops the loop.
using UpdateTask = std::function<QFuture<void>()>;

/// What the global state reaches outside itself; the process-wide state uses
/// the app's own, tests put fakes and a virtual clock in place.
struct Services {
  common::Scheduler* scheduler = nullptr;
  common::Preferences* preferences = nullptr;
  const common::AppPath* paths = nullptr;
  common::CoreController* core = nullptr;  // none until the core bridge is installed
  common::DialogService* dialogs = nullptr;  // none until the views exist
  std::function<common::DateTime()> now;  // local time
  std::string appVersion;
  /// The platform's brightness and accent colour (none when it has none).
  std::function<models::Brightness()> brightness;
  std::function<std::optional<std::uint32_t>()> accentColor;
};

/// Removes from the profile store what belongs to no profile: the entries of
/// `profilesDir` (one level, the providers directory itself left alone) and of
/// `providersDir` whose base name without its last extension is none of `ids`.
/// An entry already gone counts as removed; the first failure ends it.
/// Returns the error text, empty on success.
std::string cleanProfileStore(const std::string& profilesDir, const std::string& providersDir,
                              const std::vector<std::string>& ids);

class GlobalState final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::uint32_t kDefaultAccentColor = 0xFF1976D2;
  static constexpr std::chrono::milliseconds kUpdateInterval{1000};

  explicit GlobalState(Services services, QObject* parent = nullptr);
  ~GlobalState() override;

  // The records in force. Notifiers write single fields through these; an
  // operation that replaces a record whole calls `replaceConfig` or
  // `replaceAppState`, so that the notifiers read it again.
  models::Config config;
  models::AppState appState;

  bool isPre = true;
  /// The theme object of the scheme and text scale in force, made anew by the
  /// views' theme manager on every change; none before the views exist.
  std::optional<common::CommonTheme> theme;
  std::optional<common::DateTime> startTime;
  std::uint32_t accentColor = kDefaultAccentColor;
  bool hasAppController = false;
  bool isRestartingCore = false;
  bool isService = false;
  /// True when the stored "config" did not read: it was kept as a backup file,
  /// the defaults are in force, and the store cleaning is skipped for this run.
  bool configUnreadable = false;

  /// Loads the settings (or the defaults), moves the legacy overlay entry in,
  /// and loads the texts of the locale; awaited by `initApp` and the headless entry.
  void init();
  /// Moves a stored legacy "korvo_config" into `patchKorvoConfig` of `config`
  /// and removes it; nothing when there is none.
  void migrateOldData(const models::Config& loaded);
  /// The start-up up to the first view: runtime state, colours, `init`, the
  /// window step with the single-instance lock (false when the process is to
  /// end: `window` has been told the exit status), then the store cleaning.
  bool initApp(int version, common::Window& window, const std::function<common::LockAttempt()>& takeLock);
  /// The headless start: settings, the engine connected and initialised, and
  /// the configuration set up with TUN off, the listeners opened as soon as
  /// the set-up request is sent. No runtime state, window, lock or cleaning.
  QFuture<void> service(int version);
  /// Starts the store cleaning on a worker; its outcome is not awaited.
  QFuture<std::string> shakingStore();

  /// Marks the proxy started (the first time only), opens the listeners, then
  /// starts the update loop with `tasks` (none keeps the tasks of the last start).
  QFuture<void> handleStart(std::optional<std::vector<UpdateTask>> tasks = std::nullopt);
  /// Marks the proxy stopped, ends the update loop and closes the listeners.
  QFuture<void> handleStop();
  void startUpdateTasks(std::optional<std::vector<UpdateTask>> tasks = std::nullopt);
  void stopUpdateTasks();
  /// Whether a pass is running or the next one is due.
  bool updateLoopActive() const { return passRunning_ || timer_ != 0; }

  /// Shows `text` as a toast; an empty text does nothing.
  void showNotifier(const std::string& text);
  /// A message dialog titled `title` (else the text of "tip"): true for
  /// confirm, false for cancel, none when dismissed. Fails while no views exist.
  QFuture<std::optional<bool>> showMessage(const std::string& message, std::optional<std::string> title = std::nullopt,
                                           bool cancelable = true);

  /// The overlay's global user agent when set (even empty), else the app's default.
  std::string ua() const;
  /// True when `startTime` is set and lies before now.
  bool isStart() const;

  /// Replaces a record whole and tells the notifiers to read it again.
  void replaceConfig(models::Config next);
  void replaceAppState(models::AppState next);

  void setCoreController(common::CoreController* core) { services_.core = core; }
  void setDialogService(common::DialogService* dialogs) { services_.dialogs = dialogs; }
  const Services& services() const { return services_; }

 signals:
  /// `config` was replaced whole.
  void configReplaced();
  /// `appState` was replaced whole.
  void appStateReplaced();
  /// A toast to show.
  void notice(const QString& text);

 private:
  void runPass();
  void runTask(std::size_t index, std::uint64_t pass);
  void endPass(std::uint64_t pass, bool failed);
  void keepUnreadableConfig(const std::string& error);

  Services services_;
  std::vector<UpdateTask> updateTasks_;
  common::Scheduler::TimerId timer_ = 0;
  bool passRunning_ = false;
  bool loopWanted_ = false;
  bool stopping_ = false;  // a stop is waiting for the listeners to close
  std::uint64_t pass_ = 0;
};

/// The process-wide state, on the app's own services.
GlobalState& globalState();

}  // namespace app::state
