/*
 * Builds the objects behind the home screen once, wires them to the application's state and
 * services, and hands them to QML. Data flows in through `follow`-style functions, which run once
 * for the first value and again on each change signal; user actions flow out through hook structs
 * of lambdas that call the controller, the providers or the network services. `installFrame` does
 * the building and `exposeFrame` then publishes the results under fixed names. Nearly everything
 * captures its collaborators by reference, so the controller, providers, global state and
 * subscription check must outlive the frame.
 */
#include "app/frame_setup.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "app/api/services.h"
#include "app/controller/app_controller.h"
#include "app/common/platform_colors.h"
#include "app/common/print.h"
#include "app/common/render.h"
#include "app/common/future.h"
#include "app/common/preferences.h"
#include "app/home/campus_network.h"
#include "app/home/carousel_banner.h"
#include "app/home/dashboard.h"
#include "app/home/dashboard_cards.h"
#include "app/home/home_frame.h"
#include "app/home/links.h"
#include "app/home/more_page.h"
#include "app/http/http_client.h"
#include "app/home/notice_trigger.h"
#include "app/home/subscription_check.h"
#include "app/home/subscription_import.h"
#include "app/home_setup.h"
#include "app/profiles/profile_files.h"
#include "app/http/request.h"
#include "app/l10n/app_localizations.h"
#include "app/plans/orders_list.h"
#include "app/plans/payment_page.h"
#include "app/plans/plan_detail_page.h"
#include "app/plans/plans_page.h"
#include "app/plans/subscription_card.h"
#include "app/providers/app_state_manager.h"
#include "app/providers/network_detection.h"
#include "app/providers/payment_success.h"
#include "app/providers/providers.h"
#include "app/proxies/proxies_kit.h"
#include "app/proxies/proxies_view_model.h"
#include "app/proxies/subscription_renewal.h"
#include "app/state/global_state.h"
#include "app/widgets/snack_bar.h"

namespace app {

// Fills just the hooks that write settings; `installFrame` adds the others before the frame is
// made. Each settings change takes the props, alters one field and returns them, so the remaining
// settings are carried over.
home::FrameHooks settingsHooks(providers::AppProviders& providers) {
  home::FrameHooks h;
  h.setShowLabel = [&providers](bool on) {
    providers.config.appSetting.updateState([on](models::AppSettingProps s) {
      s.showLabel = on;
      return s;
    });
  };
  h.setSideWidth = [&providers](double width) { providers.app.sideWidth.setValue(width); };
  h.storeDashboardCards = [&providers](const QStringList& names) {
    // The names are converted before the update. The inner function only borrows the list, so it
    // must run before this hook returns.
    const std::vector<enums::DashboardWidget> cards = home::widgetsNamed(names);
    providers.config.appSetting.updateState([&cards](models::AppSettingProps s) {
      s.dashboardWidgets = cards;
      return s;
    });
  };
  return h;
}

// Keeps the frame's navigation and dashboard cards in step with two state nodes. The frame is the
// context object of both connections, so they end when it is destroyed.
void followNavigation(home::HomeFrame& frame, providers::AppProviders& providers) {
  auto follow = [&frame, &providers] {
    const models::AppSettingProps& settings = providers.config.appSetting.value();
    frame.setNavigation(providers.state.navigationState.value(), settings.showLabel, settings.isAnimateToPage);
    frame.setDashboardCards(home::widgetNames(settings.dashboardWidgets));
  };
  // The signals report later changes only; without this call the frame would stay unfilled until
  // the first one.
  follow();
  QObject::connect(&providers.state.navigationState, &common::StateNode::changed, &frame, follow);
  QObject::connect(&providers.config.appSetting, &common::StateNode::changed, &frame, follow);
}

namespace {

/// The remote configuration fetched again; a failure carries its text.
QFuture<models::RemoteConfig> fetchRemoteConfig() {
  api::ConfigService& config = api::configService();
  // The service is the context of the continuation: the step runs in the service's thread and is
  // dropped if the service is destroyed first.
  return config.fetchConfig().then(&config, [](const models::Result<models::RemoteConfig>& r) {
    // An answer marked as success but without data counts as a failure too. The exception is
    // stored in the future and skips every later `then` until something handles it, which is why
    // callers can simply pick a field from the configuration.
    if (!r.isSuccess() || !r.data) throw std::runtime_error(r.message);
    return *r.data;
  });
}

// Both fetches report failure as an exception in their future, so the popup has one kind of
// failure to handle whether the switch or the notices could not be loaded.
home::NoticeHooks noticeHooks() {
  home::NoticeHooks h;
  h.fetchNoticeSwitch = [] {
    return fetchRemoteConfig().then([](const models::RemoteConfig& c) { return c.notice; });
  };
  h.fetchNotices = [] {
    api::PanelClient& panel = api::apiService();
    return panel.fetchNotices().then(&panel, [](const api::Result<api::Json>& r) {
      if (!r.isSuccess() || !r.data) throw std::runtime_error(r.message);
      return *r.data;
    });
  };
  // Looked up at each call, so the title follows the localizations in force then.
  h.fallbackTitle = [] { return l10n::appLocalizations().lookup("noticeCenter").toStdString(); };
  return h;
}

constexpr std::chrono::milliseconds kProxiesSpacing{100};

// The node selector's view of the state: the shown groups, every group, the
// choices, the delays and the subscription's status.
void feedProxies(proxies::ProxiesViewModel& model, state::GlobalState& global, providers::AppProviders& providers,
                 home::SubscriptionCheck& check) {
  // Reads everything afresh on each run instead of applying single changes. That is what allows
  // many signals to be folded into one run without losing any of them.
  auto update = [&model, &global, &providers, &check] {
    proxies::ProxiesSnapshot s;
    s.tab = providers.state.proxiesTabState.value();
    s.allGroups = providers.app.groups.value();
    s.selectedMap = providers.state.selectedMap.value();
    s.delays = providers.app.delayDataSource.value();
    s.defaultTestUrl = global.config.appSetting.testUrl;
    s.profileId = providers.config.currentProfileId.value();
    s.subscriptionUsable = check.statusValid();
    s.statusMessage = check.status().message;
    model.setSnapshot(std::move(s));
  };
  // Fills the model at once. It does not start the clock below, so the first change afterwards is
  // not held back.
  update();
  // The state changes in bursts (a delay test of every node sets each
  // node's delay, then each result): the view takes them at most once per
  // `kProxiesSpacing`, the first on the next turn of the loop.
  auto* pending = new QTimer(&model);
  pending->setSingleShot(true);
  // Shared because two lambdas hold it after this function returns: one restarts the clock, the
  // other reads it.
  auto last = std::make_shared<QElapsedTimer>();
  QObject::connect(pending, &QTimer::timeout, &model, [update, last] {
    // Started before the update, so the spacing counts from the start of one update and not from
    // its end.
    last->start();
    update();
  });
  auto schedule = [pending, last] {
    // A run is already due and will read the newest state. Restarting the timer here would push
    // the update back with every change of a long burst.
    if (pending->isActive()) return;
    // A change 30 ms after the last update waits 100 - 30 = 70 ms; one after 250 ms gives -150,
    // which is raised to 0. With no timed update yet, the elapsed time is taken as the full 100
    // ms, so the wait is 0 as well.
    const qint64 since = last->isValid() ? last->elapsed() : kProxiesSpacing.count();
    pending->start(std::chrono::milliseconds(std::max<qint64>(0, kProxiesSpacing.count() - since)));
  };
  for (common::StateNode* node : std::initializer_list<common::StateNode*>{
           &providers.state.proxiesTabState, &providers.app.groups, &providers.state.selectedMap,
           &providers.app.delayDataSource, &providers.config.currentProfileId, &providers.config.appSetting}) {
    QObject::connect(node, &common::StateNode::changed, &model, schedule);
  }
  // The check is not one of the state nodes above, so its signal is connected separately, through
  // the same spacing.
  QObject::connect(&check, &home::SubscriptionCheck::statusChanged, &model, schedule);
}

/// Hands the application's state and palette changes and pointer movement to the manager.
class ApplicationEvents final : public QObject {
 public:
  // Parented to the manager, which therefore deletes it; whoever creates one need not keep the
  // pointer.
  explicit ApplicationEvents(providers::AppStateManager& manager) : QObject(&manager), manager_(manager) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // The cast gives null when there is no application object or it has no GUI part; then nothing
    // is connected and no filter is installed.
    if (!app) return;
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState s) { manager_.lifecycleChanged(s); });
    // A filter on the application object sees the events of the other objects as well, so
    // `eventFilter` has to sort them itself.
    app->installEventFilter(this);
  }

 protected:
  // The palette change counts only when sent to the application itself, so that the same event
  // sent to other objects is not reported again. Pointer movement counts whichever object receives
  // it.
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Qt 6.4 tells a change of the system's light or dark look as a palette change.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
      manager_.brightnessChanged();
    else if (event->type() == QEvent::MouseMove || event->type() == QEvent::HoverMove)
      manager_.pointerMoved();
    // The base implementation returns false, so the events are only observed and still reach their
    // receivers.
    return QObject::eventFilter(watched, event);
  }

 private:
  providers::AppStateManager& manager_;
};

/// The traffic, address and detection cards over the providers, the
/// detection state and the app-state manager that starts its checks.
home::DashboardCards* installCards(controller::AppController& controller, state::GlobalState& global,
                                   providers::AppProviders& providers) {
  auto* cards = new home::DashboardCards(&controller);
  auto* detection = new providers::DetectionState(global, http::request(), common::debouncer(), common::appScheduler());
  // The constructor was given no parent, so ownership passes to the controller here, which also
  // owns the cards and the manager that use this state.
  detection->setParent(&controller);
  // Sets all three values whichever of them changed, so one function serves the three connections
  // below.
  auto follow = [cards, detection, &providers] {
    cards->setTraffic(providers.app.totalTraffic.value());
    cards->setLocalIp(providers.app.localIp.value());
    cards->setDetection(detection->value());
  };
  follow();
  QObject::connect(&providers.app.totalTraffic, &common::StateNode::changed, cards, follow);
  QObject::connect(&providers.app.localIp, &common::StateNode::changed, cards, follow);
  QObject::connect(detection, &providers::DetectionState::changed, cards, follow);
  // The texts are looked up when the tip is asked for, not when the cards are built. The result of
  // the message is dropped because nothing depends on how it is closed.
  cards->setShowTip([&global] {
    auto& texts = l10n::appLocalizations();
    (void)global.showMessage(texts.lookup("detectionTip").toStdString(), texts.lookup("tip").toStdString(), false);
  });
  providers::AppStateHooks h;
  h.resumeRender = [] { common::render().resume(); };
  h.afterNextFrame = [](std::function<void()> f) { common::appScheduler().start(std::chrono::milliseconds(0), std::move(f)); };
  h.updateBrightness = [&controller] { controller.updateBrightness(); };
  h.log = [](const std::string& line) { common::commonPrint().log(line); };
  // The hooks are moved in, so all of them must be set above this line. The manager gets the same
  // detection state the cards follow, so the outcome of a check it starts reaches them through
  // `changed`.
  auto* manager = new providers::AppStateManager(providers.state.checkIp, *detection, std::move(h), &controller);
  new ApplicationEvents(*manager);
  // The desktop's own announcements of a new look, beside the palette's.
  if (common::PlatformColors* colors = common::platformColors())
    QObject::connect(colors, &common::PlatformColors::changed, manager, &providers::AppStateManager::brightnessChanged);
  return cards;
}

/// Campus-network mode over the settings, the controller and the dialogs.
home::CampusNetwork* installCampus(controller::AppController& controller, state::GlobalState& global,
                                   providers::AppProviders& providers) {
  home::CampusHooks h;
  h.fetchCampusHosts = [] {
    using Lines = std::optional<std::vector<std::string>>;
    // A failed fetch is turned into an empty optional, so the caller sees no exception. A fetched
    // list is wrapped as it is, even with no entries, which keeps "nothing listed" apart from "not
    // fetched".
    return fetchRemoteConfig()
        .then([](const models::RemoteConfig& c) { return Lines(c.campusHosts); })
        .onFailed([] { return Lines(); });
  };
  h.overlay = [&providers] { return providers.config.patchKorvoConfig.value(); };
  h.setOverlay = [&providers](const models::KorvoConfig& c) { providers.config.patchKorvoConfig.setValue(c); };
  h.setOverrideDns = [&providers](bool on) { providers.config.overrideDns.setValue(on); };
  // The user's hosts entries that enabling replaced, kept across runs.
  h.loadRecord = [] { return common::preferences().getString("campusHostsRecord").value_or(""); };
  h.saveRecord = [](const std::string& record) { (void)common::preferences().setString("campusHostsRecord", record); };
  h.pushKorvoConfig = [&controller] { controller.updateKorvoConfigDebounce(); };
  h.restartCore = [&controller] { return controller.restartCore(); };
  h.message = [&global](const std::string& title, const std::string& text) { (void)global.showMessage(text, title); };
  // Gives a future that finishes after 100 ms. The callback holds its own copy of the completer
  // because the local one is gone by then. The bool has no meaning, and the last step drops it to
  // leave a future without a value.
  h.closeDelay = [] {
    common::Completer<bool> done;
    common::appScheduler().start(std::chrono::milliseconds(100), [done]() mutable { done.complete(true); });
    return done.future().then([](bool) {});
  };
  auto* campus = new home::CampusNetwork(std::move(h), &controller);
  auto follow = [campus, &providers] {
    // Enabled is derived from two settings, not stored: hosts switched on while the DNS override
    // is off still counts as disabled. Hence both nodes are followed, and a change made elsewhere
    // in the settings shows up here too.
    campus->setEnabled(providers.config.patchKorvoConfig.value().dns.useHosts && providers.config.overrideDns.value());
  };
  follow();
  QObject::connect(&providers.config.patchKorvoConfig, &common::StateNode::changed, campus, follow);
  QObject::connect(&providers.config.overrideDns, &common::StateNode::changed, campus, follow);
  return campus;
}

}  // namespace

// Makes a client for this one request. An answer comes back with its status and body; a request
// that fails gives status 0 and the error's text, so the caller handles failures as values and not
// as exceptions.
QFuture<home::MoreReply> fetchLinksFile(const std::string& url) {
  http::BaseOptions o;
  o.receiveTimeout = std::chrono::seconds(10);
  // Accepts every status, so a 404 is not refused by this check and can reach the caller as a
  // reply with its status and body.
  o.validateStatus = [](int) { return true; };
  o.maxBody = 1024 * 1024;
  auto* client = new http::HttpClient(o);
  return client->get(QUrl(QString::fromStdString(url))).then(client, [client](const http::HttpResult& r) {
    // The client is the context of this very continuation, so it must not be deleted while the
    // step runs; `deleteLater` leaves that to the event loop.
    client->deleteLater();
    if (!r) return home::MoreReply{0, {}, r.error().message};
    return home::MoreReply{r->status, r->body, std::nullopt};
  });
}

// Builds the steps of one renewal, tied to the account signed in at this moment. The host and the
// account are copied into the lambdas because these run long after this function has returned; the
// objects passed by reference must still exist then.
proxies::RenewSteps renewSteps(controller::AppController& controller, state::GlobalState& global,
                               providers::AppProviders& providers, api::PanelClient& panel,
                               profiles::ProfileFiles& files) {
  const home::SubscriptionCheckHost host = subscriptionCheckHost(controller, global, providers, panel, files);
  // The account signed in at the press: nothing is stored for it once it went.
  const home::SignedInAccount account(host.token);
  proxies::RenewSteps s;
  s.sameAccount = [account] { return account.unchanged(); };
  s.fetchSubscribeUrl = [&panel, panelHost = host.panelHost] {
    using Fetched = std::expected<std::optional<std::string>, std::string>;
    // Tells three outcomes apart: a failed request gives the error, a success without an address
    // gives an empty optional, and an address is combined with the panel host. The host is asked
    // for when the answer arrives, not when the steps are built.
    return panel.fetchSubscribeInfo().then(&panel, [panelHost](const api::Result<models::SubscribeInfo>& r) -> Fetched {
      if (!r.isSuccess()) return std::unexpected(r.error());
      // Missing data, a missing address and an empty address all mean that there is no
      // subscription, not that the request failed. The order matters, as each test relies on the
      // one before it.
      if (!r.data || !r.data->subscribeUrl || r.data->subscribeUrl->empty()) return std::optional<std::string>();
      return std::optional(home::subscriptionAddress(*r.data->subscribeUrl, panelHost()));
    });
  };
  // Searches the profiles at each call, so it sees one that was added or removed since the steps
  // were built.
  s.hasSubscriptionProfile = [&global] { return home::findSubscriptionProfile(global.config.profiles).has_value(); };
  s.updateExisting = [&controller, &global, &providers, host, account](const std::string& url) {
    // `keep` is repeated after the waits because the user can sign out while a future is pending.
    // Its result is not used, so it can stop the chain only by throwing.
    account.keep();
    // Needs `hasSubscriptionProfile` to have answered true beforehand: the search result is
    // dereferenced without a test. The profile is a copy, so the new address takes effect only
    // once it is stored.
    models::Profile profile = *home::findSubscriptionProfile(global.config.profiles);
    // Starts as a finished future so that both cases share the chain below. With an unchanged
    // address the download starts directly; with a new one the profile is stored first and the
    // download waits for it.
    QFuture<void> moved = QtFuture::makeReadyFuture();
    if (profile.url != url) {
      profile.url = url;
      moved = host.setProfileAndAutoApply(profile);
    }
    // A step that returns a future would otherwise yield a future inside a future; `unwrap`
    // flattens it so that the next step waits for the work itself. A failure anywhere skips the
    // remaining steps and reaches the caller.
    return moved.then([host, profile] { return host.downloadProfile(profile); })
        .unwrap()
        .then([host, account](const profiles::FetchedProfile& fetched) {
          account.keep();
          return host.storeUpdatedProfile(fetched);
        })
        .unwrap()
        .then(&controller,
              [&providers, host, account, id = profile.id] {
                // Checked again after the store, so that the selected profile is not switched for
                // an account that has gone.
                account.keep();
                // `applyProfile` is given no profile, so the selection has to be set before it is
                // called.
                providers.config.currentProfileId.setValue(id);
                return host.applyProfile();
              })
        .unwrap()
        // A sign-out during the re-apply: the renewal reports nothing.
        .then(&controller, [account] { account.keep(); });
  };
  s.importNew = [&controller, &providers, &files, account](const std::string& url) {
    account.keep();
    models::Profile profile = home::newSubscriptionProfile(url);
    profile.label = "Subscription";
    // The account check is handed into the import, so a sign-out can be noticed between its own
    // steps. The one afterwards covers the time from the last of these to the end.
    return importProfile(controller, providers, files, profile, [account] { account.keep(); })
        .then(&controller, [account] { account.keep(); });
  };
  return s;
}

// The check is the context object, so the connection ends with it and the captured reference is
// not used afterwards.
void recheckOnPayment(home::SubscriptionCheck& check) {
  QObject::connect(&providers::paymentSuccessNotifierProvider(), &providers::PaymentSuccessNotifier::changed,
                   &check, [&check] { check.paymentSucceeded(); });
}

void reloadOnPayment(plans::SubscriptionCardController& card) {
  QObject::connect(&providers::paymentSuccessNotifierProvider(), &providers::PaymentSuccessNotifier::changed, &card,
                   [&card] { card.paymentSucceeded(); });
}

// The first call builds everything; later calls return the same services and ignore their
// arguments, because the initialiser of a function's static variable runs only once. The objects
// are given the controller as parent, so the returned pointers are good only as long as it lives.
FrameServices& installFrame(controller::AppController& controller, state::GlobalState& global,
                            providers::AppProviders& providers, home::SubscriptionCheck& check) {
  static FrameServices services = [&] {
    FrameServices s;
    // Starts from the settings hooks and adds those that need the controller or a dialog. All must
    // be set before the move into the frame.
    home::FrameHooks hooks = settingsHooks(providers);
    hooks.toPage = [&controller](enums::PageLabel page) { controller.toPage(page); };
    hooks.backOrExit = [&controller] { return controller.handleBackOrExit(); };
    // The frame passes a translation key, not a text; it is looked up when the question is asked.
    hooks.confirm = [&global](const std::string& key) {
      return global.showMessage(l10n::appLocalizations().lookup(QString::fromStdString(key)).toStdString());
    };
    hooks.restartCore = [&controller] { return controller.restartCore(); };
    s.frame = new home::HomeFrame(std::move(hooks), &controller);
    followNavigation(*s.frame, providers);
    // The dashboard's engine-status button follows the link status.
    {
      // Captures the frame's pointer by value, since `s` is local to this initialiser and must not
      // be referred to later.
      auto status = [frame = s.frame, &providers] { frame->setCoreStatus(providers.app.coreStatus.value()); };
      status();
      QObject::connect(&providers.app.coreStatus, &common::StateNode::changed, s.frame, status);
    }
    recheckOnPayment(check);
    // The overlay shows while a check runs, until a tap beside its card.
    QObject::connect(&check, &home::SubscriptionCheck::loadingChanged, s.frame,
                     [frame = s.frame, &check] { frame->setLoading(check.loading()); });
    // The "More" page shows once a configuration names its links file.
    {
      api::ConfigService& config = api::configService();
      // True only with a configuration present and its `more` address not empty. Before the first
      // one arrives the page is therefore hidden, and a later configuration without the address
      // hides it again.
      auto more = [&config, &providers] {
        const auto& remote = config.remoteConfig();
        providers.state.hasMore.setValue(remote.has_value() && !remote->more.empty());
      };
      more();
      QObject::connect(&config, &api::ConfigService::remoteConfigChanged, s.frame, more);
    }

    s.proxies = new proxies::ProxiesViewModel(&controller);
    s.proxies->setActions(proxies::proxiesKit().actions());
    // Each press takes the account signed in then.
    s.proxies->setRenew([&controller, &global, &providers] {
      return proxies::renewSubscription(
          renewSteps(controller, global, providers, api::apiService(), profiles::profileFiles()));
    });
    // Pushes a first snapshot at once, so the model has its actions and its renewal step before
    // any data.
    feedProxies(*s.proxies, global, providers, check);

    s.notices = new home::NoticePopup(noticeHooks(), common::appScheduler(), &controller);
    s.cards = installCards(controller, global, providers);
    home::CarouselHooks banner;
    banner.fetch = [] {
      return fetchRemoteConfig().then([](const models::RemoteConfig& c) { return c.carousel; });
    };
    banner.open = [](const std::string& url) { return home::tryOpenExternalLink(url); };
    banner.showError = [](const std::string& text) {
      widgets::showSnack(QString::fromStdString(text), widgets::SnackTone::error);
    };
    s.banner = new home::CarouselModel(std::move(banner), &controller);
    home::MorePageHooks more;
    // No value means that no configuration has been loaded; a loaded one without an address gives
    // an empty text instead.
    more.moreUrl = []() -> std::optional<std::string> {
      const auto& remote = api::configService().remoteConfig();
      return remote ? std::optional(remote->more) : std::nullopt;
    };
    more.fetch = &fetchLinksFile;
    more.open = [](const std::string& url) { return home::tryOpenExternalLink(url); };
    // The refused refresh floats for its own time; the others take the default.
    more.showSnack = [](const std::string& text, int ms) {
      // The duration also decides the last argument: 2000 ms gives true, 4000 ms gives false.
      widgets::showSnack(QString::fromStdString(text), widgets::SnackTone::plain, ms, ms < 4000);
    };
    more.log = [](const std::string& line) { common::commonPrint().log(line); };
    // Wall-clock time, so it jumps when the system clock is set.
    more.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    s.more = new home::MorePageModel(std::move(more), &controller);
    s.campus = installCampus(controller, global, providers);
    // The plans page keeps one controller for every build of the page; the
    // detail and payment pages take their hooks from the installed ones.
    auto notify = [](const QString& text, const QString& kind, int ms) {
      // Any kind other than the two named ones gives the plain tone, so an unknown kind still
      // shows its text.
      const widgets::SnackTone tone = kind == u"error"     ? widgets::SnackTone::error
                                      : kind == u"success" ? widgets::SnackTone::success
                                                           : widgets::SnackTone::plain;
      widgets::showSnack(text, tone, ms);
    };
    // These hooks report a text only, so the error kind and a duration of 0 are filled in here.
    s.plans = new plans::PlansPageController(plans::appPlansHooks([notify](const QString& text) { notify(text, "error", 0); }),
                                             &controller);
    plans::installPlanDetailHooks(plans::appPlanDetailHooks(notify));
    plans::installPaymentHooks(plans::appPaymentHooks(notify, [&controller] { controller.toPage(enums::PageLabel::dashboard); }));
    // Orders pass no kind; the empty one used here falls through to the plain tone.
    plans::installOrdersHooks(plans::appOrdersHooks([notify](const QString& text, int ms) { notify(text, "", ms); }));
    // The account card writes the status of what it loaded, and reloads
    // after a payment while it is built.
    s.subscriptionCard = new plans::SubscriptionCardController(
        plans::appSubscriptionCardHooks(
            [&check](bool valid, const QString& message) {
              // For a valid subscription the message is dropped; otherwise it travels with the
              // status. `feedProxies` reads the same check, so what the card loads also decides
              // what the node selector shows.
              check.publish(valid ? home::SubscriptionStatus::valid()
                                  : home::SubscriptionStatus{false, message.toStdString()});
            },
            [&controller] { controller.toPage(enums::PageLabel::plans); },
            // The card's failure: a fixed bar with rounded corners on the error colour.
            [](const QString& text) {
              // Goes to the snack bar directly, because `notify` has no way to ask for rounded
              // corners.
              widgets::snackBar().show(text, {.tone = widgets::SnackTone::error, .rounded = true});
            }),
        &controller);
    reloadOnPayment(*s.subscriptionCard);
    return s;
  }();
  return services;
}

// Call it before loading QML that uses these names, or the bindings are first evaluated with them
// undefined. The context does not take ownership, so the services must outlive the QML that refers
// to them. The names are part of the contract with QML: renaming one here breaks its users at run
// time, not at compile time.
void exposeFrame(QQmlEngine& engine, FrameServices& services) {
  QQmlContext* context = engine.rootContext();
  context->setContextProperty(QStringLiteral("homeFrame"), services.frame);
  context->setContextProperty(QStringLiteral("homeProxies"), services.proxies);
  context->setContextProperty(QStringLiteral("homeNotices"), services.notices);
  context->setContextProperty(QStringLiteral("homeCards"), services.cards);
  context->setContextProperty(QStringLiteral("homeBanner"), services.banner);
  context->setContextProperty(QStringLiteral("homeMore"), services.more);
  context->setContextProperty(QStringLiteral("homeCampus"), services.campus);
  context->setContextProperty(QStringLiteral("homePlans"), services.plans);
  context->setContextProperty(QStringLiteral("homeSubscriptionCard"), services.subscriptionCard);
}

}  // namespace app
