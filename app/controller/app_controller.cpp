#include "app/controller/app_controller.h"

#include <QSysInfo>
#include <QUrl>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app/common/future.h"
#include "app/common/print.h"
#include "app/common/utils.h"
#include "app/l10n/app_localizations.h"
#include "app/controller/engine.h"
#include "app/state/global_state.h"

namespace app::controller {

using namespace std::chrono_literals;
using enums::CoreStatus;
using enums::FunctionTag;

namespace {

QFuture<void> ready() { return QtFuture::makeReadyFuture(); }

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The engine's refusal, carried as a failure to `safeRun`.
QFuture<void> failOnText(QFuture<std::string> answer, QObject* context) {
  return answer.then(context, [](const std::string& text) {
    if (!text.empty()) throw std::runtime_error(text);
  });
}

}  // namespace

bool isWebLink(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  return parsed.isValid() && (scheme == "http" || scheme == "https") && !parsed.host().isEmpty();
}

bool isGlobalGroup(const std::string& name) {
  std::string upper = name;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper.find("GLOBAL") != std::string::npos;
}

AppController::AppController(state::GlobalState& global, Engine& engine, common::Scheduler& scheduler,
                             ControllerHooks hooks, QObject* parent)
    : QObject(parent), global_(global), engine_(engine), scheduler_(scheduler), hooks_(std::move(hooks)),
      debouncer_(scheduler) {}

AppController::~AppController() {
  for (const auto& [group, id] : proxyTimers_) scheduler_.cancel(id);
}

QFuture<void> AppController::delay(std::chrono::milliseconds d) {
  common::Completer<bool> done;
  scheduler_.start(d, [done]() mutable { done.complete(true); });
  return done.future().then([](bool) {});
}

// ---- engine lifecycle ----

QFuture<void> AppController::init() {
  return connectCore()
      .then(this, [this] { return initCore(); })
      .unwrap()
      .then(this, [this] { return initStatus(); })
      .unwrap()
      .then(this, [this] {
        run.init = true;
        notify();
      });
}

QFuture<void> AppController::connectCore() {
  run.coreStatus = CoreStatus::connecting;
  notify();
  QFuture<std::string> preloaded = engine_.preload();
  // Connecting shows for at least a moment, so the status does not flicker.
  QFuture<void> least = global_.isService ? ready() : delay(kMinConnecting);
  return preloaded
      .then(this,
            [this, least](const std::string& error) mutable {
              return least.then(this, [this, error] {
                if (error.empty()) {
                  run.coreStatus = CoreStatus::connected;
                } else {
                  run.coreStatus = CoreStatus::disconnected;
                  global_.showNotifier(error);
                }
                notify();
              });
            })
      .unwrap();
}

QFuture<void> AppController::initCore() {
  return engine_.isInit()
      .then(this,
            [this](bool initialised) {
              if (initialised) return QtFuture::makeReadyFuture(true);
              return engine_.init(global_.appState.version);
            })
      .unwrap()
      .then(this, [this](bool) { return applyProfile(); })
      .unwrap();
}

QFuture<void> AppController::initStatus() {
  const bool wanted = global_.isStart() || global_.config.appSetting.autoRun;
  return updateStatus(wanted).then(this, [this, wanted] {
    if (!wanted) addCheckIpNumDebounce();
  });
}

QFuture<void> AppController::tryStartCore() {
  if (engine_.isCompleted()) return ready();
  global_.isRestartingCore = true;
  return connectCore()
      .then(this, [this] { return initCore(); })
      .unwrap()
      .then(this, [this] {
        run.init = true;
        notify();
        return run.runTime ? global_.handleStart() : ready();
      })
      .unwrap();
}

QFuture<void> AppController::restartCore() {
  global_.isRestartingCore = true;
  engine_.shutdown();
  return connectCore()
      .then(this, [this] { return initCore(); })
      .unwrap()
      .then(this, [this] {
        run.init = true;
        notify();
        return run.runTime ? global_.handleStart() : ready();
      })
      .unwrap();
}

QFuture<std::optional<bool>> AppController::requestAdmin(bool enableTun) {
  auto grant = [this](bool granted) {
    run.realTunEnable = granted;
    notify();
    return std::optional<bool>(granted);
  };
  if (!enableTun || run.realTunEnable || !hooks_.authorizeCore) {
    return QtFuture::makeReadyFuture(grant(enableTun));
  }
  return hooks_.authorizeCore()
      .then(this,
            [this, grant](enums::AuthorizeCode code) {
              switch (code) {
                case enums::AuthorizeCode::success:
                  // The restart applies the profile anew; this setup is abandoned.
                  return restartCore().then([] { return std::optional<bool>(); });
                case enums::AuthorizeCode::error:
                  return QtFuture::makeReadyFuture(grant(false));
                case enums::AuthorizeCode::none:
                  break;
              }
              return QtFuture::makeReadyFuture(grant(true));
            })
      .unwrap();
}

QFuture<bool> AppController::safeRun(std::function<QFuture<void>()> job, std::optional<std::string> title,
                                     bool needLoading, bool silence) {
  if (needLoading) {
    silence = true;
    run.loading = true;
    notify();
  }
  QFuture<void> running;
  try {
    running = job();
  } catch (...) {
    running = QtFuture::makeExceptionalFuture(std::current_exception());
  }
  return running.then(this, [this, title, silence](QFuture<void> f) {
    bool ok = true;
    try {
      f.waitForFinished();
    } catch (...) {
      ok = false;
      const std::string text = errorText(std::current_exception());
      common::commonPrint().log(title.value_or("null") + "===> " + text, enums::LogLevel::warning);
      if (silence) {
        global_.showNotifier(text);
      } else {
        global_.showMessage(text);
      }
    }
    run.loading = false;
    notify();
    return ok;
  });
}

// ---- profiles and configuration ----

QFuture<void> AppController::applyProfile(bool silence) {
  auto apply = [this] {
    return setupKorvoConfig()
        .then(this, [this] { return updateGroups(); })
        .unwrap()
        .then(this, [this] { return updateProviders(); })
        .unwrap();
  };
  QFuture<void> done = silence ? apply() : safeRun(apply, std::nullopt, true).then([](bool) {});
  return done.then(this, [this] { addCheckIpNumDebounce(); });
}

void AppController::applyProfileDebounce(bool silence) {
  debouncer_.call(FunctionTag::applyProfile, [this, silence] { applyProfile(silence); });
}

QFuture<void> AppController::setupKorvoConfig() {
  return safeRun([this] { return setupKorvoConfigNow(); }, std::nullopt, true).then([](bool) {});
}

QFuture<void> AppController::setupKorvoConfigNow() {
  const models::KorvoConfig overlay = global_.config.patchKorvoConfig;
  return requestAdmin(overlay.tun.enable)
      .then(this,
            [this, overlay](std::optional<bool> granted) {
              if (!granted) return ready();
              models::KorvoConfig sent = overlay;
              sent.tun.enable = *granted;
              return engine_.setupConfig(sent, {})
                  .then(this, [this](const std::string& text) {
                    const models::Profile* current = global_.config.currentProfile();
                    lastProfileModified = current && hooks_.profileLastModified
                                              ? hooks_.profileLastModified(current->id)
                                              : std::nullopt;
                    if (!text.empty()) throw std::runtime_error(text);
                  });
            })
      .unwrap();
}

QFuture<void> AppController::updateKorvoConfig() {
  return safeRun([this] { return updateKorvoConfigNow(); }, std::nullopt, true).then([](bool) {});
}

QFuture<void> AppController::updateKorvoConfigNow() {
  const models::KorvoConfig& overlay = global_.config.patchKorvoConfig;
  models::UpdateParams params;
  params.tun = overlay.tun;
  params.mixedPort = overlay.mixedPort;
  params.allowLan = overlay.allowLan;
  params.mode = overlay.mode;
  params.logLevel = overlay.logLevel;
  params.findProcessMode = overlay.findProcessMode;
  return requestAdmin(params.tun.enable)
      .then(this,
            [this, params](std::optional<bool> granted) {
              if (!granted) return ready();
              models::UpdateParams sent = params;
              sent.tun.enable = *granted;
              return failOnText(engine_.updateConfig(sent), this);
            })
      .unwrap();
}

QFuture<void> AppController::updateGroups() {
  return fetchGroups(1).then(this, [this](QFuture<void> f) {
    try {
      f.waitForFinished();
    } catch (...) {
      run.groups.clear();
      notify();
    }
  });
}

QFuture<void> AppController::fetchGroups(int attempt) {
  const models::Config& config = global_.config;
  const models::Profile* current = config.currentProfile();
  return engine_
      .getProxiesGroups(config.appSetting.testUrl, {}, current ? current->selectedMap : models::StringMap{},
                        config.proxiesStyle.sortType)
      .then(this,
            [this, attempt](std::vector<models::Group> groups) {
              if (groups.empty()) {
                if (attempt >= common::kRetryAttempts) throw std::runtime_error(common::kRetryError);
                return fetchGroups(attempt + 1);
              }
              run.groups = std::move(groups);
              notify();
              return ready();
            })
      .unwrap();
}

QFuture<void> AppController::updateProviders() {
  return engine_.getExternalProviders().then(this, [this](std::vector<models::ExternalProvider> providers) {
    run.providers = std::move(providers);
    notify();
  });
}

// ---- status, mode and node choices ----

QFuture<void> AppController::updateStatus(bool isStart) {
  if (isStart) {
    std::vector<state::UpdateTask> tasks{
        [this] {
          updateRunTime();
          return ready();
        },
        [this] { return updateTraffic(); },
    };
    return tryStartCore()
        .then(this, [this, tasks] { return global_.handleStart(tasks); })
        .unwrap()
        .then(this, [this] {
          const models::Profile* current = global_.config.currentProfile();
          const std::optional<std::int64_t> stamp =
              current && hooks_.profileLastModified ? hooks_.profileLastModified(current->id) : std::nullopt;
          if (stamp && lastProfileModified && *lastProfileModified < *stamp) {
            applyProfileDebounce();
            return;
          }
          addCheckIpNumDebounce();
        });
  }
  return global_.handleStop().then(this, [this] {
    engine_.resetTraffic();
    run.traffics.clear();
    run.totalTraffic = {};
    run.runTime.reset();
    notify();
    addCheckIpNumDebounce();
  });
}

void AppController::updateStart() { updateStatus(!run.runTime.has_value()); }

void AppController::updateRunTime() {
  if (!global_.startTime) {
    run.runTime.reset();
  } else {
    const common::DateTime now = global_.services().now ? global_.services().now() : common::DateTime::now();
    run.runTime = (now.microsSinceEpoch() - global_.startTime->microsSinceEpoch()) / 1000;
  }
  notify();
}

QFuture<void> AppController::updateTraffic() {
  const bool only = global_.config.appSetting.onlyStatisticsProxy;
  return engine_.getTraffic(only)
      .then(this,
            [this, only](const models::Traffic& traffic) {
              run.traffics.push_back(traffic);
              if (run.traffics.size() > kMaxTraffics) run.traffics.erase(run.traffics.begin());
              return engine_.getTotalTraffic(only);
            })
      .unwrap()
      .then(this, [this](const models::Traffic& total) {
        run.totalTraffic = total;
        notify();
      });
}

void AppController::changeMode(enums::Mode mode) {
  models::Config next = global_.config;
  next.patchKorvoConfig.mode = mode;
  global_.replaceConfig(std::move(next));
  if (mode == enums::Mode::global) {
    updateCurrentGroupName("GLOBAL");
    const std::vector<models::Group> groups = run.groups;
    for (const models::Group& group : groups) {
      if (!isGlobalGroup(group.name)) continue;
      const models::Profile* current = global_.config.currentProfile();
      std::optional<std::string> selected;
      if (const std::string* chosen = current ? current->selectedMap.find(group.name) : nullptr) selected = *chosen;
      if (!selected) selected = group.now;
      if (selected && (*selected == "DIRECT" || *selected == "REJECT")) updateCurrentSelectedMap(group.name, *selected);
    }
  }
  updateKorvoConfigDebounce();
  addCheckIpNumDebounce();
}

void AppController::updateKorvoConfigDebounce() {
  debouncer_.call(FunctionTag::updateKorvoConfig, [this] { updateKorvoConfig(); });
}

void AppController::updateMode() {
  const enums::Mode mode = global_.config.patchKorvoConfig.mode;
  const enums::Mode next = mode == enums::Mode::rule     ? enums::Mode::global
                           : mode == enums::Mode::global ? enums::Mode::direct
                                                         : enums::Mode::rule;
  models::Config config = global_.config;
  config.patchKorvoConfig.mode = next;
  global_.replaceConfig(std::move(config));
  updateKorvoConfigDebounce();
}

void AppController::updateCurrentGroupName(const std::string& groupName) {
  const models::Profile* current = global_.config.currentProfile();
  if (!current || current->currentGroupName == groupName) return;
  models::Config next = global_.config;
  for (models::Profile& p : next.profiles) {
    if (p.id == current->id) p.currentGroupName = groupName;
  }
  global_.replaceConfig(std::move(next));
}

void AppController::updateCurrentSelectedMap(const std::string& groupName, std::string proxyName) {
  if (isGlobalGroup(groupName) && (proxyName == "DIRECT" || proxyName == "REJECT")) {
    const auto found = std::ranges::find(run.groups, groupName, &models::Group::name);
    if (found != run.groups.end()) {
      const auto other = std::ranges::find_if(
          found->all, [](const models::Proxy& p) { return p.name != "DIRECT" && p.name != "REJECT"; });
      if (other != found->all.end()) {
        proxyName = other->name;
        const std::string chosen = proxyName;
        // Sent after the current pass of the event loop, as a frame would.
        scheduler_.start(0ms, [this, groupName, chosen] { changeProxy(groupName, chosen); });
      }
    }
  }
  const models::Profile* current = global_.config.currentProfile();
  if (!current) return;
  if (const std::string* chosen = current->selectedMap.find(groupName); chosen && *chosen == proxyName) return;
  models::Config next = global_.config;
  for (models::Profile& p : next.profiles) {
    if (p.id == current->id) p.selectedMap.set(groupName, proxyName);
  }
  global_.replaceConfig(std::move(next));
}

QFuture<void> AppController::changeProxy(const std::string& groupName, const std::string& proxyName) {
  return engine_.changeProxy(models::ChangeProxyParams{groupName, proxyName}).then(this, [this](const std::string&) {
    if (global_.config.appSetting.closeConnections) engine_.closeConnections();
    addCheckIpNumDebounce();
  });
}

void AppController::changeProxyDebounce(const std::string& groupName, const std::string& proxyName) {
  if (const auto it = proxyTimers_.find(groupName); it != proxyTimers_.end()) {
    scheduler_.cancel(it->second);
    proxyTimers_.erase(it);
  }
  proxyTimers_[groupName] = scheduler_.start(common::Debouncer::kDefaultDuration, [this, groupName, proxyName] {
    proxyTimers_.erase(groupName);
    changeProxy(groupName, proxyName).then(this, [this] { return updateGroups(); });
  });
}

void AppController::addCheckIpNumDebounce() {
  debouncer_.call(FunctionTag::addCheckIpNum, [this] {
    ++run.checkIpNum;
    notify();
  });
}

// ---- update check, clearing, logs ----

QFuture<void> AppController::checkUpdateResultHandle(const std::optional<nlohmann::ordered_json>& record,
                                                     bool handleError) {
  const auto texts = l10n::AppLocalizations::current();
  if (!record) {
    if (handleError) global_.showMessage(texts->checkUpdateError().toStdString(), texts->checkUpdate().toStdString());
    return ready();
  }
  auto failed = [this, handleError, texts](const std::string& why) {
    if (handleError) global_.showMessage("处理更新信息失败: " + why, texts->checkUpdate().toStdString());
  };
  try {
    auto text = [&](const char* key) -> std::optional<std::string> {
      const auto it = record->find(key);
      if (it == record->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const std::optional<std::string> version = text("version");
    const std::optional<std::string> body = text("body");
    const std::string runtime =
        hooks_.runtimeVersion ? hooks_.runtimeVersion() : QSysInfo::currentCpuArchitecture().toStdString();
    const bool arm = runtime.find("arm64") != std::string::npos || runtime.find("aarch64") != std::string::npos;
    std::optional<std::string> url = arm ? text("download_url") : text("download_url_amd");
    if (!arm && !url) url = text("download_url");
    const std::string platform = arm ? "macOS (Apple Silicon)" : "macOS (Intel)";
    if (!hooks_.showUpdateDialog) return ready();
    return hooks_
        .showUpdateDialog(body && !body->empty() ? *body : "有新版本可用", platform, version.value_or("新版本"))
        .then(this, [this, url, platform, texts](std::optional<bool> answer) {
          if (answer != true) return;
          auto snack = [this](const std::string& t) {
            if (hooks_.showSnackBar) hooks_.showSnackBar(t);
          };
          if (!url || url->empty()) {
            snack("更新接口未提供" + platform + "平台的下载链接");
            return;
          }
          // Only web links leave the app: a manifest naming a file or another
          // scheme would otherwise have the system open or run it.
          if (!isWebLink(*url) || !hooks_.openUrl || !hooks_.openUrl(*url)) {
            snack(texts->unableToOpenLink().toStdString());
          }
        })
        .onFailed(this, [failed](const std::exception& e) { failed(e.what()); });
  } catch (const std::exception& e) {
    failed(e.what());
  }
  return ready();
}

QFuture<void> AppController::savePreferences() {
  common::commonPrint().log("save preferences");
  return hooks_.savePreferences ? hooks_.savePreferences() : ready();
}

QFuture<void> AppController::handleClear() {
  QFuture<void> cleared = hooks_.clearPreferences ? hooks_.clearPreferences() : ready();
  return cleared
      .then(this,
            [this] {
              common::commonPrint().log("clear preferences");
              // Replaced whole, so every settings notifier reads the defaults
              // again, and stored at once, so a restart shows the same.
              global_.replaceConfig(models::Config{});
              return savePreferences();
            })
      .unwrap();
}

QFuture<bool> AppController::exportLogs(const std::vector<std::string>& lines) {
  const std::string name = common::utils().logFile();
  return QtConcurrent::run([lines] {
           std::string joined;
           for (std::size_t i = 0; i < lines.size(); ++i) {
             if (i) joined += '\n';
             joined += lines[i];
           }
           return QByteArray::fromStdString(joined);
         })
      .then(this,
            [this, name](const QByteArray& bytes) {
              return hooks_.saveFile ? hooks_.saveFile(name, bytes) : QtFuture::makeReadyFuture(false);
            })
      .unwrap();
}

// ---- exit ----

QFuture<void> AppController::handleExit() {
  if (exiting_) return ready();
  exiting_ = true;
  auto finish = [this] {
    if (hooks_.exitApp) hooks_.exitApp(0);
  };
  // The system proxy and DNS come back first, within a budget: the watchdog
  // that ends the process is armed only once they are done (or the budget is
  // spent), so an exit never leaves the system pointing at a dead port.
  common::Completer<bool> restored;
  const common::Scheduler::TimerId budget =
      scheduler_.start(kRestoreBudget, [restored]() mutable { restored.complete(false); });
  auto guarded = [](const std::function<QFuture<void>()>& step) {
    if (!step) return ready();
    try {
      return step().onFailed([] {});
    } catch (...) {
      return ready();
    }
  };
  guarded(hooks_.restoreDns)
      .then(this, [guarded, this] { return guarded(hooks_.stopSystemProxy); })
      .unwrap()
      .then(this, [this, restored, budget]() mutable {
        scheduler_.cancel(budget);
        restored.complete(true);
      });
  common::Completer<bool> ended;
  restored.future().then(this, [this, finish, ended, guarded](bool) mutable {
    scheduler_.start(kExitWatchdog, [finish, ended]() mutable {
      if (ended.complete(true)) finish();
    });
    guarded([this] { return savePreferences(); }).then(this, [this, finish, ended]() mutable {
      engine_.shutdown();
      engine_.destroy();
      if (ended.complete(true)) finish();
    });
  });
  return ended.future().then([](bool) {});
}

}  // namespace app::controller
