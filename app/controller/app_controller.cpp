/*
 * Drives the proxy engine and the application state around it: engine start and restart, profile
 * set-up, group and delay reads, the update check and the exit. Work is chained as futures whose
 * continuations run in this object's context, and results go into the notifiers of `providers_`.
 * Applying a profile sets the engine up first and then reads groups and providers.
 * `configInForce_`, `engineComingUp_` and the restart counters link the chains: they decide
 * whether a start may go on, whether a read is skipped and whether a late set-up answer still
 * counts. Platform hooks are optional and are tested for presence before use.
 */
#include "app/controller/app_controller.h"

#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "app/common/compute.h"
#include "app/common/future.h"
#include "app/common/path.h"
#include "app/common/platform.h"
#include "app/common/print.h"
#include "app/common/utils.h"
#include "app/controller/engine.h"
#include "app/l10n/app_localizations.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"

namespace app::controller {

using namespace std::chrono_literals;
using enums::CoreStatus;
using enums::FunctionTag;

namespace {

QFuture<void> ready() { return QtFuture::makeReadyFuture(); }

// Rethrowing is the way to look inside an exception pointer; the pointer must not be null.
// Exceptions not derived from `std::exception` carry no text and get a fixed one.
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
  // In the engine's text answers an empty string means success. Other text becomes an exception,
  // so later steps of the chain are skipped until something handles the failure.
  return answer.then(context, [](const std::string& text) {
    if (!text.empty()) throw std::runtime_error(text);
  });
}

// Runs `step`, turning a throw or a failed future into a completed one.
QFuture<void> guarded(const std::function<QFuture<void>()>& step) {
  if (!step) return ready();
  try {
    // A handler without an argument takes whatever the future carries. `init` relies on this: a
    // saved token that cannot be loaded does not keep the engine from being connected.
    return step().onFailed([] {});
  } catch (...) {
    return ready();
  }
}

}  // namespace

// Strict parsing rejects malformed text, the scheme is compared in lower case, and a host is
// required. A link with the scheme "HTTPS" and a host passes; a "file" link fails on its scheme,
// and "https:" alone fails for want of a host.
bool isWebLink(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  return parsed.isValid() && (scheme == "http" || scheme == "https") && !parsed.host().isEmpty();
}

bool isGlobalGroup(const std::string& name) {
  // Matches the word in any case and position: "My-Global" becomes "MY-GLOBAL" and counts. Taking
  // each byte as `unsigned char` keeps `toupper` defined for bytes above 127, which UTF-8 names
  // contain.
  std::string upper = name;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper.find("GLOBAL") != std::string::npos;
}

// `debouncer_` is chosen from `hooks_`, not from the parameter, which has been moved from by then.
// Both `hooks_` and `ownDebouncer_` must therefore be declared before `debouncer_`, as members are
// initialised in declaration order, whatever the order of this list.
AppController::AppController(state::GlobalState& global, providers::AppProviders& providers, Engine& engine,
                             common::Scheduler& scheduler, ControllerHooks hooks, QObject* parent)
    : QObject(parent), global_(global), providers_(providers), engine_(engine), scheduler_(scheduler),
      hooks_(std::move(hooks)), ownDebouncer_(scheduler),
      debouncer_(hooks_.debouncer ? *hooks_.debouncer : ownDebouncer_) {
  global_.hasAppController = true;
}

AppController::~AppController() {
  // The delayed proxy changes capture `this`, so those still waiting are cancelled before the
  // object is gone.
  for (const auto& [group, id] : proxyTimers_) scheduler_.cancel(id);
}

// The timer's closure holds its own copy of the completer, as the local one ends with this call.
// The last step drops the bool, which leaves a plain future to chain on.
QFuture<void> AppController::delay(std::chrono::milliseconds d) {
  common::Completer<bool> done;
  scheduler_.start(d, [done]() mutable { done.complete(true); });
  return done.future().then([](bool) {});
}

const models::Profile* AppController::currentProfile() const { return global_.config.currentProfile(); }

// ---- engine lifecycle ----

QFuture<void> AppController::init() {
  if (hooks_.clearAccount) hooks_.clearAccount();
  QFuture<void> token = hooks_.loadSavedToken ? guarded(hooks_.loadSavedToken) : ready();
  return token
      .then(this,
            [this] {
              updateTray();
              // The futures of both update checks are dropped, so a slow download does not hold up
              // the connection. Profile downloads that fail because the engine is not yet
              // initialised are remembered and tried again by `retryUpdatesForEngine`.
              autoUpdateProfiles();
              autoCheckUpdate();
              if (hooks_.autoLaunch) hooks_.autoLaunch->updateStatus(global_.config.appSetting.autoLaunch);
              if (hooks_.window) {
                if (global_.config.appSetting.silentLaunch) {
                  hooks_.window->hide();
                } else {
                  hooks_.window->show();
                }
              }
              return connectCore();
            })
      .unwrap()
      .then(this, [this] { return initCore(); })
      .unwrap()
      .then(this, [this] { return initStatus(); })
      .unwrap()
      .then(this, [this] { providers_.app.init.setValue(true); });
}

QFuture<void> AppController::connectCore() {
  configInForce_ = false;  // a new engine holds no configuration yet
  providers_.app.coreStatus.setValue(CoreStatus::connecting);
  // Preloading starts before the wait, so the two run side by side. A preload quicker than
  // `kMinConnecting` has its result shown when that time is up, a slower one as soon as it
  // answers. A service process does not wait.
  QFuture<std::string> preloaded = engine_.preload();
  // Connecting shows for at least a moment, so the status does not flicker.
  QFuture<void> least = global_.isService ? ready() : delay(kMinConnecting);
  return preloaded
      .then(this,
            [this, least](const std::string& error) mutable {
              return least.then(this, [this, error] {
                if (error.empty()) {
                  providers_.app.coreStatus.setValue(CoreStatus::connected);
                } else {
                  providers_.app.coreStatus.setValue(CoreStatus::disconnected);
                  global_.showNotifier(error);
                }
              });
            })
      .unwrap();
}

QFuture<void> AppController::initCore() {
  return initEngine().then(this, [this] { return applyProfile(); }).unwrap();
}

QFuture<void> AppController::initEngine() {
  return engine_.isInit()
      .then(this,
            [this](bool initialised) {
              // An engine that is already initialised is not initialised again. The bool is
              // dropped at the end of the chain, so an answer of `false` lets the next step run,
              // while a failed future does not.
              if (initialised) return QtFuture::makeReadyFuture(true);
              return engine_.init(global_.appState.version);
            })
      .unwrap()
      .then([](bool) {});
}

QFuture<void> AppController::initStatus() {
  // `isStart()` leads to the start path even with `autoRun` off, so a proxy found running is not
  // stopped by the app's own start. With both false, `updateStatus(false)` runs the stop and
  // clears traffic and run time.
  const bool wanted = global_.isStart() || global_.config.appSetting.autoRun;
  return updateStatus(wanted).then(this, [this, wanted] {
    if (!wanted) addCheckIpNumDebounce();
  });
}

QFuture<void> AppController::tryStartCore() {
  if (engine_.isCompleted()) return ready();
  // A second start (a double press) must not start a second engine over the first.
  if (startingCore_ && !startingCore_->isFinished()) return *startingCore_;
  global_.isRestartingCore = true;
  QFuture<void> up = connectCore()
                         .then(this, [this] { return initCore(); })
                         .unwrap()
                         .then(this, [this] {
                           providers_.app.init.setValue(true);
                           retryUpdatesForEngine();
                           // `isStart` is read once the engine is up, not when the call was made,
                           // so the value at that moment decides whether the proxy is started.
                           return providers_.state.isStart.value() ? global_.handleStart() : ready();
                         })
                         .unwrap();
  // Kept for the check above: a call made before this future finishes gets the same one back.
  startingCore_ = up;
  return up;
}

QFuture<void> AppController::restartCore() {
  global_.isRestartingCore = true;
  // The counters serve different ends. `restarting_` stays raised until the profile has been
  // applied and holds back settings pushes. `restarts_` just grows, so a set-up can tell from a
  // changed number that its engine was replaced. Both are counts, not flags, as one restart may
  // begin while another is still running.
  ++restarting_;
  ++restarts_;
  // Until the new engine is initialised, set-ups and reads asked meanwhile
  // would reach an engine without its home; the restart applies the profile
  // itself once it is up.
  ++engineComingUp_;
  engine_.shutdown();
  return connectCore()
      .then(this, [this] { return initEngine(); })
      .unwrap()
      .then(this,
            [this](QFuture<void> up) {
              // Taking the future itself as the argument makes this step run after a failure too,
              // so the counter comes down either way. It must drop before `applyProfile`, because
              // the set-up and the group and provider reads return early while it is above zero.
              // `waitForFinished` then rethrows a failure, which skips the profile.
              --engineComingUp_;
              up.waitForFinished();
              return applyProfile();
            })
      .unwrap()
      .then(this,
            [this](QFuture<void> initialised) {
              // This too runs on success and on failure; otherwise one failed restart would hold
              // back settings pushes for good. The failure is rethrown afterwards, so the steps
              // below do not run on an engine that did not come up.
              endRestart();
              initialised.waitForFinished();
            })
      .then(this, [this] {
        providers_.app.init.setValue(true);
        retryUpdatesForEngine();
        return providers_.state.isStart.value() ? global_.handleStart() : ready();
      })
      .unwrap();
}

// Settles which tun value may be sent to the engine. A bool is the value to send, also kept in
// `realTunEnable`. An empty result means the engine was restarted with the new rights and has its
// profile applied by that restart, so the caller must send nothing more.
QFuture<std::optional<bool>> AppController::requestAdmin(bool enableTun) {
  auto grant = [this](bool granted) {
    providers_.app.realTunEnable.setValue(granted);
    return std::optional<bool>(granted);
  };
  // No authorisation is asked when tun is to be off, is already in effect, or cannot be authorised
  // for want of a hook. The wish is then granted as it stands: `false` gives `false`, and `true`
  // with `realTunEnable` set gives `true`.
  if (!enableTun || providers_.app.realTunEnable.value() || !hooks_.authorizeCore) {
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
                // `none` leaves the switch and is granted below without a restart, unlike
                // `success`, which needs a new engine.
                case enums::AuthorizeCode::none:
                  break;
              }
              return QtFuture::makeReadyFuture(grant(true));
            })
      .unwrap();
}

// Runs a job and turns its outcome into a bool. The failure is logged and shown here and comes
// back as `false`, so steps chained after it still run; callers that need the outcome have to read
// the bool.
QFuture<bool> AppController::safeRun(std::function<QFuture<void>()> job, std::optional<std::string> title,
                                     bool needLoading, bool silence) {
  if (needLoading) {
    // With the loading indicator on, a failure is shown as a notice and not as a message to be
    // answered, whatever the caller passed for `silence`.
    silence = true;
    providers_.app.loading.setValue(true);
  }
  QFuture<void> running;
  // A job can throw before it returns a future. That is turned into a failed future, so both kinds
  // of failure reach the one handler below.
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
        // Not awaited; a failure to show it must not keep the loading indicator on.
        try {
          global_.showMessage(text).onFailed([] { return std::optional<bool>(); });
        } catch (...) {
          providers_.app.loading.setValue(false);
          throw;
        }
      }
    }
    providers_.app.loading.setValue(false);
    return ok;
  });
}

// ---- profiles and configuration ----

QFuture<void> AppController::applyProfile(bool silence) {
  // `setupKorvoConfig` deals with its own failure, so groups and providers are read again even
  // after a refused set-up. The order matters: both reads ask the engine about the configuration
  // it was just given.
  auto apply = [this] {
    return setupKorvoConfig()
        .then(this, [this] { return updateGroups(); })
        .unwrap()
        .then(this, [this] { return updateProviders(); })
        .unwrap();
  };
  // With `silence` the chain runs bare, without the loading indicator, and a failed provider read
  // fails the returned future. Without it, `safeRun` shows that failure and the IP check is still
  // queued.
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
  const models::Profile* current = currentProfile();
  QFuture<void> checked = current && hooks_.checkProfileFile ? hooks_.checkProfileFile(*current) : ready();
  return checked
      .then(this,
            [this] {
              // Copied after the file check, so settings changed during that check are included,
              // and by value, so the same settings are sent however long the authorisation takes.
              const models::KorvoConfig overlay = global_.config.patchKorvoConfig;
              return requestAdmin(overlay.tun.enable)
                  .then(this,
                        [this, overlay](std::optional<bool> granted) {
                          // Nothing is sent if the authorisation led to a restart, or if another
                          // restart has an engine coming up; in both cases the restart applies the
                          // profile itself.
                          if (!granted || engineComingUp_ > 0) return ready();
                          models::KorvoConfig sent = overlay;
                          // The granted value goes into the copy that is sent. The user's stored
                          // tun setting stays as it was, even when authorisation was refused.
                          sent.tun.enable = *granted;
                          // Remembered to recognise a late answer: if it is 3 here and 4 when the
                          // engine answers, a restart came between, and the answer says nothing
                          // about the engine now running.
                          const int restarts = restarts_;
                          return engine_.setupConfig(sent, {}).then(this, [this, restarts](const std::string& text) {
                            // An engine restarted meanwhile is set up anew by its restart.
                            if (restarts != restarts_) return;
                            // Looked up again, as the current profile may have changed or been
                            // deleted while the engine worked. The stored modification time is
                            // what `updateStatus` later compares with the file's.
                            const models::Profile* now = currentProfile();
                            lastProfileModified =
                                now && hooks_.profileLastModified ? hooks_.profileLastModified(now->id) : std::nullopt;
                            // With no profile the engine holds the empty set-up, which opens no
                            // port: a start on it would route through a mixed port nobody serves.
                            // A profile the engine did not read sent nothing: what was in force stays.
                            if (text != l10n::appLocalizations().coreNoAnswer().toStdString()) {
                              // An empty answer with a current profile gives `true`; an empty
                              // answer without a profile, or a refusal, gives `false`. A missing
                              // answer does not get here and leaves the earlier value.
                              configInForce_ = text.empty() && now != nullptr;
                            }
                            // Thrown after the state has been recorded, so `safeRun` can show the
                            // refusal while `configInForce_` already tells the start path about
                            // it.
                            if (!text.empty()) throw std::runtime_error(text);
                          });
                        })
                  .unwrap();
            })
      .unwrap();
}

void AppController::endRestart() {
  // With two restarts under way, the first to end takes the count from 2 to 1 and returns; the
  // second reaches 0 and sends the push that was put off. The count must be 0 by then, or
  // `updateKorvoConfig` would merely put it off again.
  if (restarting_ > 0) --restarting_;
  if (restarting_ > 0 || !pushAfterRestart_) return;
  pushAfterRestart_ = false;
  (void)updateKorvoConfig();
}

QFuture<void> AppController::updateKorvoConfig() {
  if (restarting_ > 0) {
    // A flag is enough, however many pushes are asked for during a restart: `updateKorvoConfigNow`
    // reads the settings when it runs, so the one push afterwards carries the latest values.
    pushAfterRestart_ = true;
    return ready();
  }
  return safeRun([this] { return updateKorvoConfigNow(); }, std::nullopt, true).then([](bool) {});
}

void AppController::updateKorvoConfigDebounce() {
  debouncer_.call(FunctionTag::updateKorvoConfig, [this] { updateKorvoConfig(); });
}

QFuture<void> AppController::updateKorvoConfigNow() {
  const models::UpdateParams params = providers_.state.updateParams.value();
  return requestAdmin(params.tun.enable)
      .then(this,
            [this, params](std::optional<bool> granted) {
              // An empty grant means the engine was restarted, and that restart has already set it
              // up.
              if (!granted) return ready();
              models::UpdateParams sent = params;
              sent.tun.enable = *granted;
              return failOnText(engine_.updateConfig(sent), this);
            })
      .unwrap();
}

QFuture<void> AppController::updateGroups() {
  if (engineComingUp_ > 0) return ready();
  // The step takes the future itself, so it sees failures. Once the tries are used up the list is
  // emptied, which keeps groups of an earlier configuration from staying on show, and the caller's
  // chain goes on.
  return fetchGroups(1).then(this, [this](QFuture<void> f) {
    try {
      f.waitForFinished();
    } catch (...) {
      providers_.app.groups.setValue({});
    }
  });
}

void AppController::updateGroupsDebounce() {
  debouncer_.call(FunctionTag::updateGroups, [this] { updateGroups(); });
}

// `attempt` counts from 1. With a limit of 3, empty lists at attempts 1 and 2 lead to another
// request, and one at attempt 3 throws. A failed request is not repeated; it ends the chain at
// once.
QFuture<void> AppController::fetchGroups(int attempt) {
  const models::Config& config = global_.config;
  const models::Profile* current = currentProfile();
  return engine_
      .getProxiesGroups(config.appSetting.testUrl, providers_.app.delayDataSource.value(),
                        current ? current->selectedMap : models::StringMap{}, config.proxiesStyle.sortType)
      .then(this,
            [this, attempt](std::vector<models::Group> groups) {
              if (groups.empty()) {
                if (attempt >= common::kRetryAttempts) throw std::runtime_error(common::kRetryError);
                return fetchGroups(attempt + 1);
              }
              providers_.app.groups.setValue(std::move(groups));
              return ready();
            })
      .unwrap();
}

QFuture<void> AppController::updateProviders() {
  if (engineComingUp_ > 0) return ready();
  return engine_.getExternalProviders().then(this, [this](std::vector<models::ExternalProvider> providers) {
    providers_.app.providers.setValue(std::move(providers));
  });
}

void AppController::handleChangeProfile() {
  // Cleared before the profile is applied, because `fetchGroups` hands this map to the engine and
  // would otherwise pass delays measured under the previous profile.
  providers_.app.delayDataSource.setValue({});
  applyProfile();
  // New list objects are set instead of emptying the old ones, so the notifiers receive a
  // different pointer. Code that keeps the old pointer goes on seeing the previous profile's
  // entries.
  providers_.app.logs.setValue(std::make_shared<common::FixedList<models::Log>>(kProfileListCapacity));
  providers_.app.requests.setValue(std::make_shared<common::FixedList<models::TrackerInfo>>(kProfileListCapacity));
}

QFuture<void> AppController::addProfile(const models::Profile& profile) {
  providers_.config.profiles.setProfile(profile);
  // With no current profile, the added one is selected; adding another later leaves the selection
  // alone.
  if (!providers_.config.currentProfileId.value()) providers_.config.currentProfileId.setValue(profile.id);
  return ready();
}

QFuture<void> AppController::updateProfile(const models::Profile& profile) {
  if (!hooks_.downloadProfile) {
    return QtFuture::makeExceptionalFuture(std::make_exception_ptr(std::runtime_error("profiles cannot be downloaded")));
  }
  return hooks_.downloadProfile(profile).then(this, [this](const models::Profile& updated) {
    setProfileAndAutoApply(updated);
  });
}

void AppController::setProfileAndAutoApply(const models::Profile& profile) {
  providers_.config.profiles.setProfile(profile);
  // Updating a profile that is not current just stores it. For the current one the engine needs
  // the new content, and the debounced call applies it without the loading indicator.
  if (providers_.config.currentProfileId.value() == profile.id) applyProfileDebounce(true);
}

void AppController::setProfile(const models::Profile& profile) { providers_.config.profiles.setProfile(profile); }

// The profile is deleted before the remaining list is read, so the replacement cannot be the
// deleted one. With A, B and C and B current, deleting B selects A, while deleting C leaves B
// selected. When none is left the selection is emptied and the proxy stopped. The clean-up of
// files runs beside this and is not awaited.
QFuture<void> AppController::deleteProfile(const std::string& profileId) {
  providers_.config.profiles.deleteProfileById(profileId);
  clearEffect(profileId);
  if (global_.config.currentProfileId == profileId) {
    const std::vector<models::Profile>& left = providers_.config.profiles.value();
    if (!left.empty()) {
      providers_.config.currentProfileId.setValue(left.front().id);
    } else {
      providers_.config.currentProfileId.setValue(std::nullopt);
      updateStatus(false);
    }
  }
  return ready();
}

QFuture<void> AppController::clearEffect(const std::string& profileId) {
  const common::AppPath* paths = global_.services().paths;
  if (!paths) return ready();
  const common::PathResult file = paths->getProfilePath(profileId);
  const common::PathResult providersDir = paths->getProvidersDirPath(profileId);
  // An id that names no safe path resolves to nothing and removes nothing.
  QFuture<void> removed = file.has_value() ? QtConcurrent::run([path = *file] {
    // The error code overload reports problems without throwing, and its result is dropped, so a
    // failed removal does not keep the provider directory from being dealt with. This runs on a
    // worker, away from the caller's thread.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  })
                                           : ready();
  return removed
      .then(this,
            [this, providersDir] {
              if (!providersDir.has_value()) return ready();
              // The provider directory is removed through the engine, not here, and its text
              // answer is dropped.
              return engine_.deleteFile(*providersDir).then([](const std::string&) {});
            })
      .unwrap();
}

QFuture<void> AppController::autoUpdateProfiles() {
  const common::DateTime now = global_.services().now ? global_.services().now() : common::DateTime::now();
  // Holds copies, because each finished update writes to the profile list this loop reads. The
  // shared pointer keeps them alive across the chained steps of `autoUpdateFrom`.
  auto due = std::make_shared<std::vector<models::Profile>>();
  for (const models::Profile& p : global_.config.profiles) {
    if (p.needsAutoUpdate(now) && !p.url.empty()) due->push_back(p);
  }
  return autoUpdateFrom(due, 0);
}

// Downloads one profile at a time: each step starts the next index when its own download has
// ended. With three due, indexes 0, 1 and 2 run in turn and index 3 ends the chain.
QFuture<void> AppController::autoUpdateFrom(std::shared_ptr<std::vector<models::Profile>> due, std::size_t index) {
  if (index >= due->size()) return ready();
  QFuture<void> one;
  try {
    one = updateProfile((*due)[index]);
  } catch (...) {
    one = QtFuture::makeExceptionalFuture(std::current_exception());
  }
  return one
      .then(this,
            [this, due, index](QFuture<void> f) {
              try {
                // A failure is logged and swallowed, so one bad profile does not stop the rest. If
                // the engine is not initialised at this point, the flag asks for another round
                // once it is.
                f.waitForFinished();
              } catch (...) {
                common::commonPrint().log(errorText(std::current_exception()), enums::LogLevel::warning);
                if (!engine_.isInitialised()) updatesWaitForEngine_ = true;
              }
              return autoUpdateFrom(due, index + 1);
            })
      .unwrap();
}

void AppController::retryUpdatesForEngine() {
  if (!updatesWaitForEngine_ || !engine_.isInitialised()) return;
  // Lowered before the new round starts, so a failure in that round can raise it again. The due
  // list is worked out afresh.
  updatesWaitForEngine_ = false;
  autoUpdateProfiles();
}

void AppController::updateCurrentGroupName(const std::string& groupName) {
  const models::Profile* current = currentProfile();
  // An unchanged name is not written, which spares the profile notifier a needless update.
  if (!current || current->currentGroupName == groupName) return;
  models::Profile next = *current;
  next.currentGroupName = groupName;
  providers_.config.profiles.setProfile(next);
}

// Records the chosen node of a group in the current profile. For a global group, DIRECT and REJECT
// are replaced by the group's first other node, which is also sent to the engine: with DIRECT,
// REJECT, N1 and N2, choosing DIRECT records N1. If the group is unknown or has no other node, the
// given name is recorded as it is.
void AppController::updateCurrentSelectedMap(const std::string& groupName, std::string proxyName) {
  auto record = [this, &groupName](const std::string& name) {
    const models::Profile* current = currentProfile();
    if (!current) return;
    if (const std::string* chosen = current->selectedMap.find(groupName); chosen && *chosen == name) return;
    models::Profile next = *current;
    next.selectedMap.set(groupName, name);
    providers_.config.profiles.setProfile(next);
  };
  if (isGlobalGroup(groupName) && (proxyName == "DIRECT" || proxyName == "REJECT")) {
    const std::vector<models::Group>& groups = providers_.app.groups.value();
    const auto found = std::ranges::find(groups, groupName, &models::Group::name);
    if (found != groups.end()) {
      const auto other = std::ranges::find_if(
          found->all, [](const models::Proxy& p) { return p.name != "DIRECT" && p.name != "REJECT"; });
      if (other != found->all.end()) {
        // Copied, since `other` points into the groups list, which may be replaced before the
        // timer below fires.
        const std::string chosen = other->name;
        record(chosen);
        // Sent after the current pass of the event loop, as a frame would.
        scheduler_.start(0ms, [this, groupName, chosen] { changeProxy(groupName, chosen); });
        return;
      }
    }
  }
  record(proxyName);
}

// ---- status, mode, proxies and delays ----

QFuture<void> AppController::updateStatus(bool isStart) {
  if (isStart) {
    // These tasks refresh the run time and the traffic figures. They are handed to `handleStart`,
    // which decides when they run.
    std::vector<state::UpdateTask> tasks{
        [this] {
          updateRunTime();
          return ready();
        },
        [this] { return updateTraffic(); },
    };
    // Without a configuration in force (none set up, a failed set-up, or no
    // current profile) the engine listens on no port: the profile is applied
    // once more (its failure is shown), and if that leaves nothing in force the
    // proxy stays stopped instead of pointing the system at a dead port.
    return tryStartCore()
        .then(this, [this] { return configInForce_ ? ready() : setupKorvoConfig(); })
        .unwrap()
        .then(this,
              [this, tasks] {
                // The flag is tested, not the future, because `setupKorvoConfig` swallows its
                // failure and this step is reached either way.
                if (!configInForce_) {
                  common::commonPrint().log("not started: the engine has no configuration in force",
                                            enums::LogLevel::warning);
                  return ready();
                }
                return global_.handleStart(tasks).then(this, [this] {
                  const models::Profile* current = currentProfile();
                  const std::optional<std::int64_t> stamp =
                      current && hooks_.profileLastModified ? hooks_.profileLastModified(current->id) : std::nullopt;
                  // The profile file may have changed since the engine last read it. With a
                  // recorded time of 100 and a file time of 200, the profile is applied again,
                  // which queues the IP check itself; with equal times, or one of them missing,
                  // just the check is queued.
                  if (stamp && lastProfileModified && *lastProfileModified < *stamp) {
                    applyProfileDebounce();
                    return;
                  }
                  addCheckIpNumDebounce();
                });
              })
        .unwrap();
  }
  // Figures are reset after the stop has succeeded. A failed stop skips this step and leaves
  // traffic and run time as they were.
  return global_.handleStop().then(this, [this] {
    engine_.resetTraffic();
    providers_.graph.batch([this] {
      providers_.app.traffics.clear();
      providers_.app.totalTraffic.setValue(models::Traffic{});
      providers_.app.runTime.setValue(std::nullopt);
    });
    addCheckIpNumDebounce();
  });
}

void AppController::updateStart() { updateStatus(!providers_.state.isStart.value()); }

void AppController::updateRunTime() {
  if (!global_.startTime) {
    providers_.app.runTime.setValue(std::nullopt);
    return;
  }
  const common::DateTime now = global_.services().now ? global_.services().now() : common::DateTime::now();
  // Microseconds become milliseconds: a start at 1,000,000 and a present of 3,500,000 give 2,500.
  // The clock comes from the services where one is set, and has to be the one `startTime` was
  // taken from for the difference to mean anything.
  providers_.app.runTime.setValue((now.microsSinceEpoch() - global_.startTime->microsSinceEpoch()) / 1000);
}

QFuture<void> AppController::updateTraffic() {
  // Read once and used for both requests, so the current and the total figures count the same kind
  // of traffic even if the setting changes between them.
  const bool only = global_.config.appSetting.onlyStatisticsProxy;
  return engine_.getTraffic(only)
      .then(this,
            [this, only](const models::Traffic& traffic) {
              providers_.app.traffics.addTraffic(traffic);
              return engine_.getTotalTraffic(only);
            })
      .unwrap()
      .then(this, [this](const models::Traffic& total) { providers_.app.totalTraffic.setValue(total); });
}

void AppController::changeMode(enums::Mode mode) {
  providers_.config.patchKorvoConfig.updateState([mode](models::KorvoConfig c) {
    c.mode = mode;
    return std::optional(c);
  });
  if (mode == enums::Mode::global) {
    updateCurrentGroupName("GLOBAL");
    // A copy, because `updateCurrentSelectedMap` writes to the profiles and the loop must not
    // depend on what that sets off.
    const std::vector<models::Group> groups = providers_.app.groups.value();
    for (const models::Group& group : groups) {
      if (!isGlobalGroup(group.name)) continue;
      const std::optional<std::string> selected = getSelectedProxyName(group.name);
      // In global mode a selection of DIRECT or REJECT would send all traffic straight out or
      // nowhere. Passing the same name on makes `updateCurrentSelectedMap` replace it with a real
      // node, if the group has one.
      if (selected && (*selected == "DIRECT" || *selected == "REJECT")) updateCurrentSelectedMap(group.name, *selected);
    }
  }
  // The engine takes the new mode from the listener of the live settings.
  addCheckIpNumDebounce();
}

void AppController::updateMode() {
  providers_.config.patchKorvoConfig.updateState([](models::KorvoConfig c) {
    // Cycles from rule to global to direct and back to rule.
    c.mode = c.mode == enums::Mode::rule     ? enums::Mode::global
             : c.mode == enums::Mode::global ? enums::Mode::direct
                                             : enums::Mode::rule;
    return std::optional(c);
  });
}

QFuture<void> AppController::changeProxy(const std::string& groupName, const std::string& proxyName) {
  return engine_.changeProxy(models::ChangeProxyParams{groupName, proxyName}).then(this, [this](const std::string&) {
    // Closed after the engine has answered the change, so that connections opened again use the
    // new node. The answer's text is not looked at.
    if (global_.config.appSetting.closeConnections) engine_.closeConnections();
    addCheckIpNumDebounce();
  });
}

// Keeps one timer per group, so a choice in one group does not cancel a pending choice in another.
// Two quick choices in the same group send the second one.
void AppController::changeProxyDebounce(const std::string& groupName, const std::string& proxyName) {
  if (const auto it = proxyTimers_.find(groupName); it != proxyTimers_.end()) {
    scheduler_.cancel(it->second);
    proxyTimers_.erase(it);
  }
  proxyTimers_[groupName] = scheduler_.start(common::Debouncer::kDefaultDuration, [this, groupName, proxyName] {
    // The timer has fired, so its id is dropped first; otherwise the next choice would cancel an
    // id that is no longer pending.
    proxyTimers_.erase(groupName);
    changeProxy(groupName, proxyName).then(this, [this] { return updateGroups(); });
  });
}

std::optional<std::string> AppController::getCurrentGroupName() const {
  const models::Profile* current = currentProfile();
  if (!current) return std::nullopt;
  return current->currentGroupName;
}

std::optional<std::string> AppController::getSelectedProxyName(const std::string& groupName) const {
  return providers_.state.getSelectedProxyName(groupName).value();
}

std::int64_t AppController::getProxiesColumns() const { return providers_.state.getProxiesColumns.value(); }

std::vector<models::Group> AppController::getCurrentGroups() const {
  return providers_.state.currentGroupsState.value().value;
}

std::string AppController::getRealTestUrl(const std::optional<std::string>& testUrl) const {
  return providers_.state.getRealTestUrl(testUrl).value();
}

void AppController::addSortNum() { providers_.app.sortNum.add(); }

void AppController::setDelay(const models::Delay& delay) { providers_.app.delayDataSource.setDelay(delay); }

QFuture<void> AppController::delayTest(const std::vector<std::string>& names, const std::optional<std::string>& testUrl) {
  // Repeated names are tested once, in the order of their first appearance: A, B, A becomes A, B.
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (seen.insert(name).second) distinct.push_back(name);
  }
  // Every test is in flight at once (the engine decides how many it measures
  // together); the chunks of `kDelayBatch` only order the waiting.
  const models::StringMap selected = providers_.state.selectedMap.value();
  const std::vector<models::Group>& groups = providers_.app.groups.value();
  auto tests = std::make_shared<std::vector<QFuture<void>>>();
  // Every node reads "testing" at once: one new delay map for all of them.
  std::vector<models::Delay> testing;
  for (const std::string& name : distinct) {
    // A name may stand for a group; the computed state leads to the node selected behind it. Names
    // that lead to no node are skipped.
    const models::SelectedProxyState node = common::computeRealSelectedProxyState(name, groups, selected);
    if (node.proxyName.empty()) continue;
    // A node's own non-empty test address wins; otherwise the one passed in is resolved by
    // `getRealTestUrl`. The result is stored with the delay, so sending and recording must use the
    // same address.
    const std::string url = node.testUrl && !node.testUrl->empty() ? *node.testUrl : getRealTestUrl(testUrl);
    testing.push_back(models::Delay{node.proxyName, url, 0});
  }
  providers_.app.delayDataSource.setDelays(testing);
  for (const models::Delay& node : testing) {
    const std::string& url = node.url;
    // Name and address are captured as copies, since `testing` is gone by the time the engine
    // answers.
    auto record = [this, name = node.name, url](std::optional<std::int64_t> value) {
      queueDelay(models::Delay{name, url, value});
    };
    // A reply the link cannot read is a failed test, as an unanswered one is.
    tests->push_back(engine_.getDelay(url, node.name)
                         .then(this, [record](models::Delay d) { record(d.value); })
                         .onFailed(this, [record] { record(std::int64_t{-1}); }));
  }
  return delayChunks(tests, 0);
}

void AppController::queueDelay(models::Delay delay) {
  // Results come in bursts (refused nodes answer at once): they are stored
  // together, so a test of every node of a large subscription makes one new
  // delay map per turn of the loop, not one per node.
  queuedDelays_.push_back(std::move(delay));
  // The first result of a burst starts the timer and later ones join it: of three results arriving
  // within `kDelayFlush`, the first starts the timer, the others are appended, and one flush
  // stores all three.
  if (queuedDelays_.size() > 1) return;
  QTimer::singleShot(kDelayFlush, this, [this] { flushDelays(); });
}

void AppController::flushDelays() {
  // The queue may be empty here, because `delayChunks` also flushes and can get ahead of the
  // timer.
  if (queuedDelays_.empty()) return;
  // The queue is emptied before the delays are stored, so a result that arrives while watchers
  // react starts a new burst with its own timer.
  providers_.app.delayDataSource.setDelays(std::exchange(queuedDelays_, {}));
}

QFuture<void> AppController::delayChunks(std::shared_ptr<std::vector<QFuture<void>>> tests, std::size_t from) {
  if (from >= tests->size()) {
    // Remaining results are stored before the sort number goes up, so a sort set off by it works
    // with the complete delays and need not wait for the timer.
    flushDelays();
    addSortNum();
    return ready();
  }
  // The upper bound is cut to the list's size. With batches of 100, 250 tests are awaited as 0 to
  // 99, 100 to 199 and 200 to 249; the next call starts at 250 and finishes.
  const std::size_t end = std::min(tests->size(), from + kDelayBatch);
  return QtFuture::whenAll(tests->begin() + static_cast<std::ptrdiff_t>(from), tests->begin() + static_cast<std::ptrdiff_t>(end))
      .then(this, [this, tests, end](const QList<QFuture<void>>&) { return delayChunks(tests, end); })
      .unwrap();
}

void AppController::addCheckIpNumDebounce() {
  // Raising a counter tells the watchers to check again without carrying a value. It is debounced
  // because one user action can ask for it along several paths here.
  debouncer_.call(FunctionTag::addCheckIpNum, [this] { providers_.app.checkIpNum.add(); });
}

QFuture<void> AppController::updateLocalIp() {
  // Emptied first, so the old address is not shown during the pause before the new one is read.
  providers_.app.localIp.setValue(std::nullopt);
  return delay(300ms).then(this, [this] {
    providers_.app.localIp.setValue(hooks_.localIpAddress ? hooks_.localIpAddress()
                                                          : common::utils().getLocalIpAddress());
  });
}

void AppController::updateSystemProxy() {
  providers_.config.networkSetting.updateState([](models::NetworkProps n) {
    n.systemProxy = !n.systemProxy;
    return n;
  });
}

void AppController::updateTun() {
  providers_.config.patchKorvoConfig.updateState([](models::KorvoConfig c) {
    c.tun.enable = !c.tun.enable;
    return std::optional(c);
  });
}

// ---- update check, exit, clearing and the rest ----

QFuture<void> AppController::autoCheckUpdate() {
  if (!global_.config.appSetting.autoCheckUpdate || !hooks_.checkForUpdate) return ready();
  return hooks_.checkForUpdate()
      .then(this, [this](const std::optional<nlohmann::ordered_json>& record) { return checkUpdateResultHandle(record); })
      .unwrap();
}

QFuture<void> AppController::checkUpdateResultHandle(const std::optional<nlohmann::ordered_json>& record,
                                                     bool handleError) {
  const auto texts = l10n::AppLocalizations::current();
  if (!record) {
    // Without a record there is nothing to show. The user is told just when the caller asked for
    // errors to be handled.
    if (handleError) global_.showMessage(texts->checkUpdateError().toStdString(), texts->checkUpdate().toStdString());
    return ready();
  }
  auto failed = [this, handleError, texts](const std::string& why) {
    if (handleError) global_.showMessage("处理更新信息失败: " + why, texts->checkUpdate().toStdString());
  };
  try {
    // A field that is missing or not a string reads as absent, so a manifest with a wrong type
    // falls back to the defaults below and does not throw.
    auto text = [&](const char* key) -> std::optional<std::string> {
      const auto it = record->find(key);
      if (it == record->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const std::optional<std::string> version = text("version");
    const std::optional<std::string> body = text("body");
    // The processor kind the update check found and picked the manifest's
    // link by: the label names the machine that link is for. A record that
    // does not say counts as Intel, as a failed check does.
    const bool arm = text("processor") == "arm";
    // Apple Silicon takes `download_url` alone. Other records prefer `download_url_amd` and fall
    // back to `download_url`, so a record with just the latter still has a link, shown under the
    // Intel label.
    std::optional<std::string> url = arm ? text("download_url") : text("download_url_amd");
    if (!arm && !url) url = text("download_url");
    const std::string platform = arm ? "macOS (Apple Silicon)" : "macOS (Intel)";
    if (!hooks_.showUpdateDialog) return ready();
    return hooks_
        .showUpdateDialog(body && !body->empty() ? *body : "有新版本可用", platform, version.value_or("新版本"))
        .then(this, [this, url, platform, texts](std::optional<bool> answer) {
          // A dialog closed without an answer gives an empty optional, which differs from `true`
          // just as a refusal does.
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
    // Catches what is thrown before the dialog's future exists; failures after that go to the
    // `onFailed` above. Both end in the same message.
    failed(e.what());
  }
  return ready();
}

QFuture<void> AppController::handleBackOrExit() {
  if (providers_.app.backBlock.value()) return ready();
  if (global_.config.appSetting.minimizeOnExit) {
    // The settings are saved first, and `back` runs once that has succeeded.
    return savePreferences().then(this, [this] { return hooks_.back ? hooks_.back() : ready(); }).unwrap();
  }
  return handleExit();
}

QFuture<void> AppController::handleExit() {
  // The exit runs once. A second request returns at once and does not wait for the one under way.
  if (exiting_) return ready();
  exiting_ = true;
  common::Completer<bool> ended;
  auto finish = [this, ended]() mutable {
    // `complete` tells whether this call was the one to complete it. The chain and the watchdog
    // both end in `finish`, and whichever comes first calls `exitApp`.
    if (ended.complete(true) && hooks_.exitApp) hooks_.exitApp(0);
  };
  // The step under way, for the log when the exit cannot wait for it.
  auto step = std::make_shared<std::string>();
  // The bound on the whole exit: whatever a step below is doing then, the app
  // ends (the system commands run on workers and are killed at the app's end).
  scheduler_.start(kExitWatchdog, [finish, step, ended]() mutable {
    if (!ended.isCompleted()) {
      common::commonPrint().log("exit: " + *step + " did not end within " + std::to_string(kExitWatchdog.count()) +
                                    " ms; the app ends without waiting for it",
                                enums::LogLevel::warning);
    }
    finish();
  });
  // Once the app has ended, a step that ends late starts no further one.
  auto run = [step, ended](const char* name, const std::function<QFuture<void>()>& hook) {
    if (ended.isCompleted()) return ready();
    *step = name;
    // An absent hook counts as a step done. The name is set before this point, so the log names
    // the step that was reached last.
    if (!hook) return ready();
    try {
      return hook();
    } catch (...) {
      return QtFuture::makeExceptionalFuture(std::current_exception());
    }
  };
  // In order; a step that fails skips the rest, and the app ends all the same.
  run("saving the settings", [this] { return savePreferences(); })
      .then(this, [this, run] { return run("restoring the DNS servers", hooks_.restoreDns); })
      .unwrap()
      .then(this, [this, run] { return run("clearing the system proxy", hooks_.stopSystemProxy); })
      .unwrap()
      .then(this,
            [this, step, ended] {
              if (ended.isCompleted()) return;
              *step = "ending the engine";
              // The engine goes after the DNS servers and the system proxy have been reset, so the
              // system is not left pointing at a proxy that no longer answers.
              engine_.shutdown();
              engine_.destroy();
              disposeHttpBeside();
            })
      .onFailed(this,
                [step](const std::exception& e) {
                  // This takes standard exceptions and the handler after it takes the rest. Either
                  // one turns the failure into a completed step, which lets the final `finish`
                  // run.
                  common::commonPrint().log("exit: " + *step + " failed: " + e.what(), enums::LogLevel::error);
                })
      .onFailed(this, [step] { common::commonPrint().log("exit: " + *step + " failed", enums::LogLevel::error); })
      .then(this, [finish]() mutable { finish(); });
  return ended.future().then([](bool) {});
}

void AppController::disposeHttpBeside() {
  // The HTTP clients are released beside the exit, which does not wait for them.
  if (!hooks_.disposeHttp) return;
  // The hook can throw at once or fail later. Both are logged here, as an exception escaping would
  // be reported as a failure to end the engine.
  try {
    hooks_.disposeHttp()
        .then([] { common::commonPrint().log("HTTP 服务资源已全部清理"); })
        .onFailed([](const std::exception& e) {
          common::commonPrint().log(std::string("清理 HTTP 服务时出错: ") + e.what());
        });
  } catch (const std::exception& e) {
    common::commonPrint().log(std::string("清理 HTTP 服务时出错: ") + e.what());
  }
}

QFuture<void> AppController::savePreferences() {
  common::commonPrint().log("save preferences");
  QFuture<void> saved;
  try {
    saved = hooks_.savePreferences ? hooks_.savePreferences() : ready();
  } catch (...) {
    saved = QtFuture::makeExceptionalFuture(std::current_exception());
  }
  return saved.then(this, [this](QFuture<void> f) {
    try {
      f.waitForFinished();
      // A successful save arms the notice again. With the outcomes failed, failed, saved, failed,
      // the user is told at the first and the fourth.
      saveFailureShown_ = false;
    } catch (...) {
      // The stored file stays as it was. Every failed save is logged; the
      // user is told once, not at every change while the disk stays full.
      const std::string text = errorText(std::current_exception());
      common::commonPrint().log("cannot save the settings: " + text, enums::LogLevel::error);
      if (!saveFailureShown_) {
        saveFailureShown_ = true;
        global_.showNotifier(text);
      }
      // Rethrown so that callers see the failure: the exit skips its remaining steps, and
      // `handleClear` returns a failed future.
      throw;
    }
  });
}

void AppController::savePreferencesDebounce() {
  debouncer_.call(FunctionTag::savePreferences, [this] { savePreferences(); });
}

QFuture<void> AppController::handleClear() {
  // If clearing fails, the step below is skipped and the settings in memory stay as they are.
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

void AppController::backBlock() { providers_.app.backBlock.setValue(true); }

void AppController::unBackBlock() { providers_.app.backBlock.setValue(false); }

QFuture<void> AppController::updateVisible() {
  if (!hooks_.window) return ready();
  const std::optional<bool> visible = hooks_.window->isVisible();
  // A window that cannot say whether it is visible counts as visible and is hidden.
  if (visible.value_or(true)) {
    hooks_.window->hide();
  } else {
    hooks_.window->show();
  }
  return ready();
}

QFuture<void> AppController::updateTray() {
  if (hooks_.tray) hooks_.tray->update(providers_.state.trayState.value());
  return ready();
}

void AppController::updateAutoLaunch() {
  providers_.config.appSetting.updateState([](models::AppSettingProps s) {
    s.autoLaunch = !s.autoLaunch;
    return s;
  });
}

void AppController::updateViewSize(const models::Size& size) {
  // After the current frame, as the view's layout is done by then.
  scheduler_.start(0ms, [this, size] { providers_.app.viewSize.setValue(size); });
}

void AppController::updateBrightness() {
  scheduler_.start(0ms, [this] {
    // The hook is asked when the timer fires, not when the call is made, so the value stored is
    // the one current after this pass of the event loop.
    if (hooks_.brightness) providers_.app.systemBrightness.setValue(hooks_.brightness());
  });
}

void AppController::toPage(enums::PageLabel page) { providers_.app.currentPageLabel.setValue(page); }

void AppController::updateOrAddHotKeyAction(const models::HotKeyAction& action) {
  providers_.config.hotKeyActions.updateState([&action](std::vector<models::HotKeyAction> list) {
    // The list holds one entry for an action handled here: a match is replaced in its place,
    // otherwise the entry is appended.
    const auto it = std::ranges::find(list, action.action, &models::HotKeyAction::action);
    if (it == list.end()) {
      list.push_back(action);
    } else {
      *it = action;
    }
    return list;
  });
}

// The list is fetched at each call, because `handleChangeProfile` swaps in a new one and a pointer
// kept from before would collect entries nobody shows.
void AppController::addLog(const models::Log& log) {
  // In place, without telling the list's watchers.
  if (const auto& logs = providers_.app.logs.value()) logs->add(log);
}

QFuture<bool> AppController::exportLogs() {
  std::vector<std::string> lines;
  if (const auto& logs = providers_.app.logs.value()) {
    // The entries are turned into text before the worker starts, so the worker does not touch a
    // list that `addLog` may be changing.
    for (const models::Log& log : logs->items()) lines.push_back(log.toString());
  }
  return exportLogs(lines);
}

QFuture<bool> AppController::exportLogs(const std::vector<std::string>& lines) {
  const std::string name = common::utils().logFile();
  return QtConcurrent::run([lines] {
           std::string joined;
           for (std::size_t i = 0; i < lines.size(); ++i) {
             // Line breaks go between lines, not after the last one: "a" and "b" give "a\nb", and
             // an empty list gives empty content, which is still handed on for saving.
             if (i) joined += '\n';
             joined += lines[i];
           }
           return QByteArray::fromStdString(joined);
         })
      .then(this,
            [this, name](const QByteArray& bytes) {
              // Without a save hook nothing is written and the answer is `false`.
              return hooks_.saveFile ? hooks_.saveFile(name, bytes) : QtFuture::makeReadyFuture(false);
            })
      .unwrap();
}

}  // namespace app::controller
