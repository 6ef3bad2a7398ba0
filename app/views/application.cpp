/*
 * Wires the user interface together and puts its root window on screen. startApplication binds one
 * process-wide ApplicationView to the settings and runtime notifiers, hands the dialog, snack and
 * toast services to the pages, prepares the QML engine and only then loads the root view. Choices
 * made in the views travel to the settings notifiers, whose change signals bring them back into
 * the view and the widget kit. The order matters: QML reads the context objects while it is being
 * created, so they and their state must be ready first.
 */
#include "app/views/application.h"

#include <QGuiApplication>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlError>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>

#include "app/account/account_services.h"
#include "app/common/print.h"
#include "app/home/home_kit.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/pages.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"
#include "app/support/support.h"
#include "app/support/support_services.h"
#include "app/views/application_view.h"
#include "app/views/dialog_service.h"
#include "app/views/message_manager.h"
#include "app/views/quick_window.h"
#include "app/views/window_header.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/widget_kit.h"

namespace app::views {
namespace {

// The platform's text scale, read once: the desktop's font resolution over
// the standard 96 dpi (desktops that scale text raise it; macOS has none).
double defaultTextScaleFactor() {
  // The lambda runs at the first call and its result is kept, so a later change of screen or
  // resolution is not seen.
  static const double scale = [] {
#ifdef __APPLE__
    return 1.0;
#else
    const QScreen* screen = QGuiApplication::primaryScreen();
    // 120 dpi gives 120 / 96 = 1.25; without a primary screen the scale is 1.0. effectiveTextScale
    // clamps the result later.
    return screen ? screen->logicalDotsPerInch() / 96.0 : 1.0;
#endif
  }();
  return scale;
}

}  // namespace

QmlDialogService& dialogService() {
  static auto* service = new QmlDialogService;
  return *service;
}

MessageManager& messageManager() {
  static auto* manager = new MessageManager;
  return *manager;
}

void prepareEngine(QQmlEngine& engine, ApplicationView& view) {
  // The static makes this run once per process, however many engines are prepared. Qt Quick
  // Controls needs its style chosen before any QML that imports it is loaded.
  static const bool styled = [] {
    // Material, with the buttons' labels in the case the texts are written in.
    QQuickStyle::setStyle(QStringLiteral("QuarnStyle"));
    return true;
  }();
  (void)styled;
  QObject::connect(&engine, &QQmlEngine::warnings, [](const QList<QQmlError>& warnings) {
    // An uncaught view error: the error, then where it happened.
    for (const QQmlError& w : warnings) {
      const QString where = QStringLiteral("%1:%2:%3").arg(w.url().toString()).arg(w.line()).arg(w.column());
      common::commonPrint().log("exception:" + w.description().toStdString() + " stack:" + where.toStdString(),
                                enums::LogLevel::warning);
    }
  });
  widgets::registerWidgets(engine);
  pages::registerPages(engine);
  home::registerHome(engine);
  support::registerSupport(engine);
  l10n::exposeToQml(engine);
  // The root view looks these names up while loadRootView creates it, so they are set before that.
  // The engine does not own the objects behind them.
  engine.rootContext()->setContextProperty(QStringLiteral("appView"), &view);
  engine.rootContext()->setContextProperty(QStringLiteral("appDialogs"), &dialogService());
  engine.rootContext()->setContextProperty(QStringLiteral("appMessages"), &messageManager());
  engine.rootContext()->setContextProperty(QStringLiteral("appWindowHeader"), &windowHeader());
}

void followTheme(ApplicationView& view, providers::AppProviders& p, state::GlobalState& global) {
  // Holds its three arguments by reference, so they must outlive the connections below.
  auto theme = [&view, &p, &global] {
    view.setTheme(p.config.themeSetting.value(), p.app.systemBrightness.value() == models::Brightness::dark,
                  global.accentColor);
    const double scale = effectiveTextScale(p.config.themeSetting.value().textScale, defaultTextScaleFactor());
    widgets::widgetKit().setTextScale(scale);
    // Reads the scheme back from the kit, so it has to follow setTheme, which puts the scheme of
    // the mode in force there.
    global.theme.emplace(widgets::widgetKit().scheme()->scheme(), scale);
  };
  // The signals report later changes only, so the first state is applied by hand.
  theme();
  QObject::connect(&p.config.themeSetting, &common::StateNode::changed, &view, theme);
  QObject::connect(&p.app.systemBrightness, &common::StateNode::changed, &view, theme);
}

void bindToProviders(ApplicationView& view, providers::AppProviders& p, state::GlobalState& global) {
  auto& kit = widgets::widgetKit();
  auto locale = [&view, &p] { view.setLocale(p.config.appSetting.value().locale, QLocale::system().name()); };
  followTheme(view, p, global);
  locale();
  // Fires for a change of any app setting; setLocale returns early when the locale is the same.
  QObject::connect(&p.config.appSetting, &common::StateNode::changed, &view, locale);
  kit.setLoading(p.app.loading.value());
  QObject::connect(&p.app.loading, &common::StateNode::changed, &view,
                   [&p] { widgets::widgetKit().setLoading(p.app.loading.value()); });
  // Replaces the view's own handler, which writes straight into the view. The edited copy goes
  // into the notifier, and its change signal reaches the view through followTheme.
  view.onThemeChange([&p](const std::function<void(models::ThemeProps&)>& change) {
    p.config.themeSetting.updateState([&change](models::ThemeProps t) {
      change(t);
      return t;
    });
  });
  view.onLocaleChange([&p](const std::optional<std::string>& locale) {
    p.config.appSetting.updateState([&locale](models::AppSettingProps s) {
      s.locale = locale;
      return s;
    });
  });
  view.onViewSize([&p](double w, double h) { p.app.viewSize.setValue(models::Size{w, h}); });
  kit.setBackBlockHandler([&p](bool on) { p.app.backBlock.setValue(on); });
}

QQuickWindow* loadRootView(QQmlEngine& engine) {
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Quarn/Views/Application.qml")));
  QObject* root = component.create();
  if (root == nullptr) {
    common::commonPrint().log("root view failed: " + component.errorString().toStdString(), enums::LogLevel::error);
    return nullptr;
  }
  auto* window = qobject_cast<QQuickWindow*>(root);
  if (window == nullptr) {
    // create() leaves the object to the caller, so a root that is not a window is deleted here.
    delete root;
    return nullptr;
  }
  // Keeps the QML engine's garbage collector from deleting the window; the caller owns it.
  QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  return window;
}

QQuickWindow* startApplication(QQmlEngine& engine, providers::AppProviders& providers, state::GlobalState& global,
                               QuickWindow& window) {
  static ApplicationView* view = new ApplicationView;
  // Comes before the load, so the first bindings already see the stored theme and language.
  bindToProviders(*view, providers, global);
  global.setDialogService(&dialogService());
  QObject::connect(&global, &state::GlobalState::notice, &messageManager(), &MessageManager::message);
  pages::useAppServices(*view->navigator(), [](const QString& text) { widgets::showSnack(text); });
  account::useAppAccountServices(*view->navigator(), [](const QString& text) { widgets::showSnack(text); });
  support::useAppSupportServices(dialogService(), [](const QString& text, support::Tone tone) {
    widgets::showSnack(text, tone == support::Tone::success   ? widgets::SnackTone::success
                             : tone == support::Tone::failure ? widgets::SnackTone::error
                                                              : widgets::SnackTone::plain);
  });
  prepareEngine(engine, *view);
  QQuickWindow* root = loadRootView(engine);
  // On failure `window` is left without a root window and nothing is shown.
  if (root == nullptr) return nullptr;
  // Attaching gives `window` something to size and show, so it precedes show().
  window.attach(root);
  window.show();
  return root;
}

}  // namespace app::views
