/*
 * Connects the home frame's subscription check and start button, and the system proxy and DNS, to
 * the real controller, panel client, profile files and providers. The connections are lambdas that
 * hold references to those objects, which must therefore outlive whatever keeps the lambdas.
 * Asynchronous steps are chained as futures: a failed download, write or command travels on as the
 * future's exception and the steps behind it are skipped. The system settings live in one
 * process-wide slot, filled on first use and emptied by endSystemSettings().
 */
#include "app/home_setup.h"

#include "app/proxy/gnome_proxy.h"

#include <QDateTime>
#include <QDir>
#include <QPromise>
#include <QTimer>

#include <stdexcept>

#include "app/api/panel_client.h"
#include "app/api/services.h"
#include "app/common/command_runner.h"
#include "app/common/exit_steps.h"
#include "app/common/function.h"
#include "app/common/path.h"
#include "app/common/print.h"
#include "app/profiles/profile_files.h"
#include "app/providers/providers.h"
#include "app/providers/user_data.h"
#include "app/state/global_state.h"

namespace app {

namespace {

template <class T>
QFuture<T> failed(const std::string& text) {
  return QtFuture::makeExceptionalFuture<T>(std::make_exception_ptr(std::runtime_error(text)));
}

/// The absolute path in the environment variable `name`, else `fallback`.
std::string programSetting(const char* name, const std::string& fallback) {
  const QString value = qEnvironmentVariable(name).trimmed();
  // A relative path is ignored, so the program that runs does not depend on the working directory.
  // A value of spaces alone counts as unset after the trim.
  if (value.isEmpty() || !QDir::isAbsolutePath(value)) return fallback;
  return value.toStdString();
}

// Gives an empty string, not an error, when the home directory cannot be found; homeDir() does the
// same.
std::string homeFile(const std::string& name) {
  const common::PathResult home = common::appPath().homeDirPath();
  return home.has_value() ? QDir(QString::fromStdString(*home)).filePath(QString::fromStdString(name)).toStdString()
                          : std::string();
}

std::string homeDir() {
  const common::PathResult home = common::appPath().homeDirPath();
  return home.has_value() ? *home : std::string();
}

}  // namespace

QFuture<void> afterEngineInit(providers::AppProviders& providers, QObject* context, std::chrono::milliseconds limit) {
  common::Notifier<bool>& init = providers.app.init;
  if (init.value()) return QtFuture::makeReadyFuture();
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  // Both the signal connection and the timer hang on this child of `context`, so deleting it ends
  // both. If `context` goes first, the last copies of the promise go with the waiter, and the
  // future ends cancelled instead of staying open.
  auto* waiter = new QObject(context);
  auto finish = [promise, waiter] {
    // The signal and the timer can both get here, because deleteLater() leaves the waiter alive
    // until the event loop deletes it. Finishing is done by the first; the second returns.
    if (promise->future().isFinished()) return;
    promise->finish();
    waiter->deleteLater();
  };
  QObject::connect(&init, &common::StateNode::changed, waiter, [&init, finish] {
    // The notifier reports changes in either direction, so a change to false must not finish the
    // wait.
    if (init.value()) finish();
  });
  QTimer::singleShot(limit, waiter, finish);
  return promise->future();
}


namespace {

// A downloaded new profile written, added, made current and applied quietly.
QFuture<void> storeNewProfile(controller::AppController& controller, providers::AppProviders& providers,
                              profiles::ProfileFiles& files, const profiles::FetchedProfile& fetched) {
  models::Profile saved;
  try {
    // The file comes first: if writing throws, neither the list nor the current profile has been
    // touched, and the caller gets a failed future, not an exception.
    saved = files.writeFile(fetched.profile, fetched.content);
  } catch (...) {
    return QtFuture::makeExceptionalFuture(std::current_exception());
  }
  // Without a context the continuation of the (ready) add runs at once, so
  // nothing comes between the file, the list and the current profile.
  return controller.addProfile(saved)
      .then([&controller, &providers, id = saved.id] {
        // The profile is in the list before it becomes current, and current before it is applied.
        // The id is copied into the lambda because `saved` is gone if the add finishes later.
        providers.config.currentProfileId.setValue(id);
        return controller.applyProfile(true);
      })
      .unwrap();
}

}  // namespace

QFuture<void> importProfile(controller::AppController& controller, providers::AppProviders& providers,
                            profiles::ProfileFiles& files, const models::Profile& profile,
                            std::function<void()> beforeStore) {
  return files.fetch(profile)
      .then(&controller,
            [&controller, &providers, &files, beforeStore](const profiles::FetchedProfile& fetched) {
              // A throw here fails the returned future before anything is written. With the
              // controller as context, the step runs on its thread and is dropped if the
              // controller is destroyed during the download.
              beforeStore();
              return storeNewProfile(controller, providers, files, fetched);
            })
      .unwrap();
}

home::SubscriptionCheckHost subscriptionCheckHost(controller::AppController& controller, state::GlobalState& global,
                                                  providers::AppProviders& providers, api::PanelClient& panel,
                                                  profiles::ProfileFiles& files) {
  home::SubscriptionCheckHost h;
  h.token = [&panel] { return panel.token(); };
  h.fetchSubscribeInfo = [&panel] {
    return panel.fetchSubscribeInfo().then(&panel, [](const api::Result<models::SubscribeInfo>& r) {
      // Two cases fail here: an error from the panel keeps its own text, while a success without
      // data gets a fixed one. The dereference below relies on this check.
      if (!r.isSuccess() || !r.data) throw std::runtime_error(r.isSuccess() ? "empty subscription" : r.error());
      return *r.data;
    });
  };
  h.storeSubscribeInfo = [](const models::SubscribeInfo& info) {
    providers::subscribeInfoProvider().setValue(info);
    return true;
  };
  h.profiles = [&global] { return global.config.profiles; };
  h.panelHost = [&panel]() -> std::optional<std::string> {
    const QUrl base = panel.baseUrl();
    if (!base.isValid() || base.host().isEmpty()) return std::nullopt;
    // Leaves scheme, host and port: a base address ending in /api/v1 loses that part.
    return base.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toStdString();
  };
  // Microseconds with millisecond steps: 1500 ms becomes 1500000.
  h.nowMicros = [] { return QDateTime::currentMSecsSinceEpoch() * 1000; };
  // Signed in at start (auto-login), the check can come before the engine
  // has its home; each step that needs the engine waits for that.
  h.applyProfile = [&controller, &providers] {
    return afterEngineInit(providers, &controller)
        .then(&controller, [&controller] { return controller.applyProfile(true); })
        .unwrap();
  };
  h.deleteProfile = [&controller](const std::string& id) { return controller.deleteProfile(id); };
  h.downloadProfile = [&controller, &providers, &files](const models::Profile& profile) {
    // The wait can last up to a minute, so the profile is captured by value; the caller's
    // reference may be gone by then.
    return afterEngineInit(providers, &controller)
        .then(&controller, [&files, profile] { return files.fetch(profile); })
        .unwrap();
  };
  // Stored, made current and applied, its groups loaded.
  h.storeProfile = [&controller, &providers, &files](const profiles::FetchedProfile& fetched) {
    return storeNewProfile(controller, providers, files, fetched)
        .then(&controller, [&controller] { return controller.updateGroups(); })
        .unwrap();
  };
  // Both write over the stored profile. One deleted meanwhile is not brought
  // back: the sign-out deletes it before it clears the token.
  auto overStored = [&global](const models::Profile& profile, const std::function<void()>& write) {
    try {
      // The look-up and the write run back to back in one call, so nothing queued on the event
      // loop, such as a sign-out, gets between them. A dropped store and a failed write both leave
      // as a failed future.
      if (!profiles::getProfile(global.config.profiles, profile.id))
        throw home::StoreDropped("the profile " + profile.id + " was deleted meanwhile");
      write();
    } catch (...) {
      return QtFuture::makeExceptionalFuture(std::current_exception());
    }
    return QtFuture::makeReadyFuture();
  };
  h.setProfileAndAutoApply = [&controller, overStored](const models::Profile& profile) {
    // Capturing the profile by reference holds only because overStored calls `write` before it
    // returns. Making that call asynchronous would need a copy.
    return overStored(profile, [&controller, &profile] { controller.setProfileAndAutoApply(profile); });
  };
  h.storeUpdatedProfile = [&controller, &files, overStored](const profiles::FetchedProfile& fetched) {
    return overStored(fetched.profile, [&controller, &files, &fetched] {
      // writeFile() runs first and its result is what gets stored, so a failed write leaves the
      // stored profile as it was.
      controller.setProfileAndAutoApply(files.writeFile(fetched.profile, fetched.content));
    });
  };
  h.currentGroups = [&controller] { return controller.getCurrentGroups(); };
  h.delayTest = [&controller](const std::vector<std::string>& names, const std::optional<std::string>& testUrl) {
    return controller.delayTest(names, testUrl);
  };
  h.log = [](const std::string& line) { common::commonPrint().log(line); };
  // Requests cut short by the exit are no news to the user.
  h.notify = [&global, &controller](const std::string& text) {
    if (!controller.exiting()) global.showNotifier(text);
  };
  return h;
}

proxy::SystemPrograms systemPrograms() {
  proxy::SystemPrograms p;
  // The struct's own default is passed as the fallback, so an unset or relative variable changes
  // nothing.
  p.networksetup = programSetting("QUARN_NETWORKSETUP", p.networksetup);
  return p;
}

proxy::DnsPrograms dnsPrograms() {
  proxy::DnsPrograms p;
  p.networksetup = programSetting("QUARN_NETWORKSETUP", p.networksetup);
  p.route = programSetting("QUARN_ROUTE", p.route);
  return p;
}

// The system proxy's form: networksetup on macOS, and wherever a networksetup
// program is named (QUARN_NETWORKSETUP); else GNOME's proxy settings.
std::unique_ptr<proxy::ProxyPlatform> systemProxyForm() {
#ifdef __APPLE__
  const bool networksetup = true;
#else
  const bool networksetup = !qEnvironmentVariable("QUARN_NETWORKSETUP").trimmed().isEmpty();
#endif
  if (networksetup)
    return std::make_unique<proxy::Proxy>(common::commandRunner(), systemPrograms(), homeFile("system_proxy.json"),
                                          homeDir());
  return std::make_unique<proxy::GnomeProxy>(common::commandRunner(),
                                             programSetting("QUARN_GSETTINGS", "/usr/bin/gsettings"));
}

// Members are built in the order the class declares them, not the order written here. The managers
// take references to proxy_ and dns_, so those must stay declared first; destruction then runs in
// reverse and ends the managers before what they use.
SystemSettings::SystemSettings(providers::AppProviders& providers)
    : proxy_(systemProxyForm()),
      dns_(std::make_unique<proxy::SystemDns>(common::commandRunner(), dnsPrograms(), homeFile("system_dns.json"),
                                              homeDir())),
      proxyManager_(std::make_unique<proxy::ProxyManager>(*proxy_, &providers.state.proxyState, nullptr, [&providers] {
        // Switches off only systemProxy; the other network settings are carried over from the
        // present value.
        providers.config.networkSetting.updateState([](models::NetworkProps n) {
          n.systemProxy = false;
          return n;
        });
      })),
      dnsManager_(std::make_unique<proxy::DnsManager>(*dns_, &providers.state.autoSetSystemDnsState)) {
  // Both lock what they change and run their commands on the calling thread.
  common::setOffLoopExitStep(common::kRestoreDnsStep, [dns = dns_.get()] { return dns->updateDns(true); });
  // stopHere() can come back without a value, which counts as a step that did not succeed.
  common::setOffLoopExitStep(common::kClearProxyStep,
                             [manager = proxyManager_.get()] { return manager->stopHere().value_or(false); });
}

SystemSettings::~SystemSettings() {
  // The registered steps hold raw pointers to members, so they are withdrawn in the destructor's
  // body, before any member is destroyed.
  common::setOffLoopExitStep(common::kRestoreDnsStep, nullptr);
  common::setOffLoopExitStep(common::kClearProxyStep, nullptr);
}

namespace {
std::unique_ptr<SystemSettings>& systemSettingsSlot() {
  static std::unique_ptr<SystemSettings> instance;
  return instance;
}
}  // namespace

// The first call builds the instance; while it lives, the argument of later calls is ignored.
// References handed out earlier dangle after endSystemSettings(), and a call after that would
// build a new instance and register the exit steps again.
SystemSettings& systemSettings(providers::AppProviders& providers) {
  std::unique_ptr<SystemSettings>& instance = systemSettingsSlot();
  if (!instance) instance = std::make_unique<SystemSettings>(providers);
  return *instance;
}

void endSystemSettings() { systemSettingsSlot().reset(); }

void installSystemSettingsHooks(controller::ControllerHooks& hooks, state::GlobalState& global,
                                providers::AppProviders& providers) {
  // The commands run on the managers' workers, never on the event loop: the
  // exit awaits their outcome within its own budget.
  auto outcome = [](QFuture<bool> done, const char* failure) {
    return done.then([failure](bool ok) {
      if (!ok) throw std::runtime_error(failure);
    });
  };
  hooks.restoreDns = [&providers, outcome] {
    return outcome(systemSettings(providers).dns().restoreNow(), "the system DNS servers could not be restored");
  };
  hooks.stopSystemProxy = [&providers, &global, outcome] {
    // Read when the step runs, not when the hooks are installed, so a port changed since then is
    // the one used.
    const std::int64_t port = global.config.patchKorvoConfig.mixedPort;
    return outcome(systemSettings(providers).proxy().stopNow(port), "the system proxy could not be cleared");
  };
}

HomeServices& installHome(controller::AppController& controller, state::GlobalState& global,
                          providers::AppProviders& providers) {
  // Runs on the first call only; later calls return the same objects and ignore their arguments.
  // Both objects are children of the controller, which deletes them, so the pointers must not be
  // used after it is gone.
  static HomeServices services = [&] {
    // The system settings are made here for their effect: the managers get the derived state, and
    // the exit steps are registered without waiting for a hook to ask.
    HomeServices s;
    (void)systemSettings(providers);
    s.subscriptionCheck =
        new home::SubscriptionCheck(subscriptionCheckHost(controller, global, providers, api::apiService(), profiles::profileFiles()), &controller);
    s.startButton = new home::StartButtonModel(
        common::debouncer(), [&controller](bool wanted) { return controller.updateStatus(wanted); },
        global.appState.runTime, &controller);
    providers::DerivedState& d = providers.state;
    // `d` is itself a reference to providers.state, so the lambda that captures it stays valid
    // after this initialiser returns, for as long as the providers live.
    s.startButton->follow(
        d.startButtonSelectorState, [&d] { return d.startButtonSelectorState.value(); }, providers.app.runTime,
        [&providers] { return providers.app.runTime.value(); });
    return s;
  }();
  return services;
}

}  // namespace app
