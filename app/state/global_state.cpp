#include "app/state/global_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <set>
#include <system_error>

#include "app/common/core_controller.h"
#include "app/common/dialog_service.h"
#include "app/common/lock.h"
#include "app/common/package_info.h"
#include "app/common/path.h"
#include "app/common/platform.h"
#include "app/common/platform_colors.h"
#include "app/common/preferences.h"
#include "app/common/print.h"
#include "app/common/private_file.h"
#include "app/common/utils.h"
#include "app/l10n/app_localizations.h"

namespace app::state {
namespace {

namespace fs = std::filesystem;

// The entries of `dir`, one level; none when it does not exist.
std::vector<fs::path> entriesOf(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir, ec)) {
    ec.clear();
    return out;
  }
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

}  // namespace

std::string cleanProfileStore(const std::string& profilesDir, const std::string& providersDir,
                              const std::vector<std::string>& ids) {
  const std::set<std::string> keep(ids.begin(), ids.end());
  std::error_code ec;
  // Spared: every entry whose name holds "providers" (the providers directory
  // among them). The entry's own name is looked at, not its whole path, so a
  // home under a directory of that name is cleaned like any other.
  std::vector<fs::path> candidates;
  for (const fs::path& p : entriesOf(profilesDir, ec)) {
    if (p.filename().string().find("providers") == std::string::npos) candidates.push_back(p);
  }
  if (ec) return ec.message();
  for (const fs::path& p : entriesOf(providersDir, ec)) candidates.push_back(p);
  if (ec) return ec.message();
  std::vector<fs::path> doomed;
  for (const fs::path& p : candidates) {
    // The base name without its last extension: "a.yaml" is a, ".hidden" stays ".hidden".
    if (!keep.contains(p.stem().string())) doomed.push_back(p);
  }
  // The deletions run side by side; the first failure, in listing order, is the outcome.
  // They get a pool of their own: this runs on a worker of the shared pool, and
  // waiting there for work queued behind it would starve a small machine's pool.
  QThreadPool deleters;
  deleters.setMaxThreadCount(static_cast<int>(std::clamp<std::size_t>(doomed.size(), 1, 8)));
  const std::vector<std::string> failures =
      QtConcurrent::blockingMapped<std::vector<std::string>>(&deleters, doomed, [](const fs::path& p) -> std::string {
        std::error_code removed;
        fs::remove_all(p, removed);
        if (removed && removed != std::errc::no_such_file_or_directory)
          return p.filename().string() + ": " + removed.message();
        return {};
      });
  for (const std::string& f : failures)
    if (!f.empty()) return f;
  return {};
}

GlobalState::GlobalState(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
  if (!services_.now) services_.now = [] { return common::DateTime::now(); };
  if (!services_.scheduler) services_.scheduler = &common::appScheduler();
}

GlobalState::~GlobalState() { stopUpdateTasks(); }

void GlobalState::keepUnreadableConfig(const std::string& error) {
  configUnreadable = true;
  std::string kept;
  const auto text = services_.preferences->getString(common::Preferences::kConfig);
  const auto home = services_.paths ? services_.paths->homeDirPath() : common::PathResult(common::fail("no paths"));
  if (text && home) {
    // Beside the preferences, named by the time so that an older backup stays.
    const std::string name = "config-unreadable-" + std::to_string(services_.now().microsSinceEpoch() / 1000) + ".json";
    const std::string e = common::writePrivateFile(*home + "/" + name, QByteArray::fromStdString(*text), *home);
    kept = e.empty() ? " (kept as " + name + ")" : " (not kept: " + e + ")";
  }
  common::commonPrint().log("stored settings do not read, using the defaults" + kept + ": " + error,
                            enums::LogLevel::warning);
}

void GlobalState::init() {
  models::Config loaded;
  if (services_.preferences != nullptr && services_.preferences->storeSetAside()) {
    // The profile list is lost with the store: the profile files must stay.
    configUnreadable = true;
  }
  if (services_.preferences != nullptr) {
    auto stored = services_.preferences->getConfig();
    if (!stored) {
      keepUnreadableConfig(stored.error());
    } else if (*stored) {
      loaded = std::move(**stored);
    }
  }
  config = loaded;
  migrateOldData(loaded);
  std::optional<l10n::Locale> locale = common::utils().getLocaleForString(config.appSetting.locale);
  l10n::AppLocalizations::load(locale ? *locale : l10n::Locale::fromQLocale(QLocale::system()));
}

void GlobalState::migrateOldData(const models::Config& loaded) {
  if (services_.preferences == nullptr) return;
  auto legacy = services_.preferences->getKorvoConfig();
  if (!legacy) {
    common::commonPrint().log("legacy kernel settings do not read, left alone: " + legacy.error(),
                              enums::LogLevel::warning);
    return;
  }
  if (!*legacy) return;
  models::Config merged = loaded;
  merged.patchKorvoConfig = std::move(**legacy);
  replaceConfig(std::move(merged));
  if (auto r = services_.preferences->clearKorvoConfig(); !r) {
    common::commonPrint().log("cannot remove the legacy kernel settings: " + r.error(), enums::LogLevel::warning);
  }
  if (auto r = services_.preferences->saveConfig(config); !r) {
    common::commonPrint().log("cannot save the migrated settings: " + r.error(), enums::LogLevel::warning);
  }
}

bool GlobalState::initApp(int version, common::Window& window,
                          const std::function<common::LockAttempt()>& takeLock) {
  isPre = false;
  const models::Brightness brightness =
      services_.brightness ? services_.brightness() : models::Brightness::light;
  appState = models::AppState::initial(brightness, version);
  accentColor = services_.accentColor ? services_.accentColor().value_or(kDefaultAccentColor) : kDefaultAccentColor;
  init();
  // A stored size the screen cannot show (a large desktop's record carried
  // to a laptop, or a broken one) is cut to the screen and replaced.
  const models::WindowProps bounded = common::boundedWindowProps(config.windowProps, window.availableArea());
  if (!(bounded == config.windowProps)) {
    const auto text = [](const models::WindowProps& p) {
      return QStringLiteral("%1 x %2").arg(p.width).arg(p.height).toStdString();
    };
    common::commonPrint().log("stored window size " + text(config.windowProps) + " is out of range; using " +
                                  text(bounded),
                              enums::LogLevel::warning);
    models::Config next = config;
    next.windowProps = bounded;
    replaceConfig(std::move(next));
  }
  // The settings are read first; the window's preparation then takes the lock.
  if (!window.init(version, config.windowProps, takeLock())) return false;
  shakingStore();
  return true;
}

QFuture<void> GlobalState::service(int version) {
  isService = true;
  init();
  if (services_.core == nullptr) return QtFuture::makeReadyFuture();
  common::CoreController* core = services_.core;
  return core->preload()
      .then(this,
            [this, core, version](const std::string& error) {
              if (!error.empty()) common::commonPrint().log("engine not connected: " + error, enums::LogLevel::error);
              return core->init(version);
            })
      .unwrap()
      .then(this, [this, core](bool) {
        models::KorvoConfig overlay = config.patchKorvoConfig;
        overlay.tun.enable = false;
        // The set-up's reply is not awaited: the listeners open once the request is out.
        core->setupConfig(overlay, [this] { handleStart(); });
      });
}

QFuture<std::string> GlobalState::shakingStore() {
  if (configUnreadable) {
    // The profile list in force is the defaults, not the user's: cleaning
    // against it would delete every stored profile.
    common::commonPrint().log("profile store cleaning skipped: the stored settings did not read",
                              enums::LogLevel::warning);
    return QtFuture::makeReadyFuture(std::string("skipped"));
  }
  if (services_.paths == nullptr) return QtFuture::makeReadyFuture(std::string("no paths"));
  // Nor while a copy of unreadable settings is kept: the profiles it names
  // keep their files until it is restored or removed.
  if (const auto home = services_.paths->homeDirPath()) {
    const QStringList copies = QDir(QString::fromStdString(*home))
                                   .entryList({QString::fromLatin1(common::kUnreadableCopyPattern)}, QDir::Files);
    if (!copies.isEmpty()) {
      common::commonPrint().log("profile store cleaning skipped: unreadable settings are kept in " +
                                    copies.join(", ").toStdString(),
                                enums::LogLevel::warning);
      return QtFuture::makeReadyFuture(std::string("skipped"));
    }
  }
  std::vector<std::string> ids;
  for (const auto& p : config.profiles) ids.push_back(p.id);
  const auto profiles = services_.paths->profilesPath();
  const auto providers = services_.paths->getProvidersRootPath();
  if (!profiles || !providers) return QtFuture::makeReadyFuture(std::string("no profile store"));
  return QtConcurrent::run([ids = std::move(ids), p = *profiles, q = *providers] { return cleanProfileStore(p, q, ids); });
}

QFuture<void> GlobalState::handleStart(std::optional<std::vector<UpdateTask>> tasks) {
  if (!startTime) startTime = services_.now();
  QFuture<bool> listening = services_.core ? services_.core->startListener() : QtFuture::makeReadyFuture(false);
  return listening.then(this, [this, tasks = std::move(tasks)](bool) mutable { startUpdateTasks(std::move(tasks)); });
}

QFuture<void> GlobalState::handleStop() {
  startTime.reset();
  // While the listeners close, a pass that ends arms no timer and a timer
  // that expires starts no pass; the loop itself stops once they are closed.
  stopping_ = true;
  QFuture<bool> closed = services_.core ? services_.core->stopListener() : QtFuture::makeReadyFuture(false);
  return closed.then(this, [this](bool) {
    stopUpdateTasks();
    stopping_ = false;
  });
}

void GlobalState::startUpdateTasks(std::optional<std::vector<UpdateTask>> tasks) {
  if (tasks) updateTasks_ = std::move(*tasks);
  loopWanted_ = true;
  // A pass that is due or running carries the loop on; a second loop never starts.
  if (timer_ != 0 || passRunning_) return;
  if (updateTasks_.empty()) return;
  runPass();
}

void GlobalState::stopUpdateTasks() {
  loopWanted_ = false;
  if (timer_ != 0) {
    services_.scheduler->cancel(timer_);
    timer_ = 0;
  }
}

void GlobalState::runPass() {
  passRunning_ = true;
  runTask(0, ++pass_);
}

void GlobalState::runTask(std::size_t index, std::uint64_t pass) {
  if (index >= updateTasks_.size()) {
    endPass(pass, false);
    return;
  }
  QFuture<void> step;
  try {
    step = updateTasks_[index]();
  } catch (...) {
    endPass(pass, true);
    return;
  }
  step.then(this, [this, index, pass](QFuture<void> done) {
        try {
          done.waitForFinished();
        } catch (...) {
          endPass(pass, true);
          return;
        }
        runTask(index + 1, pass);
      });
}

void GlobalState::endPass(std::uint64_t pass, bool failed) {
  if (pass != pass_) return;
  passRunning_ = false;
  if (failed) {
    common::commonPrint().log("update task failed; the update loop stops", enums::LogLevel::warning);
    loopWanted_ = false;
    return;
  }
  // The next pass starts a second after this one ended, unless a stop came meanwhile.
  if (!loopWanted_ || stopping_ || timer_ != 0) return;
  timer_ = services_.scheduler->start(kUpdateInterval, [this] {
    timer_ = 0;
    if (!stopping_) startUpdateTasks();
  });
}

void GlobalState::showNotifier(const std::string& text) {
  if (text.empty()) return;
  emit notice(QString::fromStdString(text));
}

QFuture<std::optional<bool>> GlobalState::showMessage(const std::string& message, std::optional<std::string> title,
                                                      bool cancelable) {
  if (services_.dialogs == nullptr) {
    return QtFuture::makeExceptionalFuture<std::optional<bool>>(
        std::make_exception_ptr(std::runtime_error("no view to show a dialog in")));
  }
  const auto texts = l10n::AppLocalizations::current();
  common::MessageDialog dialog;
  dialog.title = title ? *title : texts->tip().toStdString();
  dialog.message = message;
  dialog.cancelable = cancelable;
  if (cancelable) dialog.cancelText = texts->cancel().toStdString();
  dialog.confirmText = texts->confirm().toStdString();
  return services_.dialogs->showMessage(dialog);
}

std::string GlobalState::ua() const {
  if (config.patchKorvoConfig.globalUa) return *config.patchKorvoConfig.globalUa;
  // A state made without a version (in tests) takes the built one.
  return common::defaultUserAgent(services_.appVersion.empty() ? common::appVersion() : services_.appVersion);
}

bool GlobalState::isStart() const { return startTime && startTime->isBefore(services_.now()); }

void GlobalState::replaceConfig(models::Config next) {
  config = std::move(next);
  emit configReplaced();
}

void GlobalState::replaceAppState(models::AppState next) {
  appState = std::move(next);
  emit appStateReplaced();
}

GlobalState& globalState() {
  static GlobalState* instance = [] {
    Services s;
    s.preferences = &common::preferences();
    s.paths = &common::appPath();
    s.appVersion = common::appVersion();
    // The installed facility at the moment of each read; none reads as light without an accent.
    s.brightness = [] {
      const common::PlatformColors* colors = common::platformColors();
      return colors ? colors->brightness() : models::Brightness::light;
    };
    s.accentColor = []() -> std::optional<std::uint32_t> {
      const common::PlatformColors* colors = common::platformColors();
      return colors ? colors->accentColor() : std::nullopt;
    };
    return new GlobalState(std::move(s));
  }();
  return *instance;
}

}  // namespace app::state
