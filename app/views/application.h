#pragma once

// Starts the root view: the widget kit and the texts in the engine, the
// application view bound to the settings and runtime notifiers, and the
// root window loaded and shown.

#include <memory>

class QQmlEngine;
class QQuickWindow;

namespace app::providers {
class AppProviders;
}
namespace app::state {
class GlobalState;
}

namespace app::views {

class ApplicationView;
class MessageManager;
class QmlDialogService;
class QuickWindow;

/// The views' dialog service (one per process), shown by the root view.
QmlDialogService& dialogService();
/// The toasts of the root view (one per process); the global state's notices go there.
MessageManager& messageManager();

/// Makes the engine ready for the app's views: Material style, the widget
/// kit, the texts and the `appView` object.
void prepareEngine(QQmlEngine& engine, ApplicationView& view);

/// The theme manager: gives `view` and the widget kit the theme setting, the
/// system's brightness and the text scale (the setting's when enabled, else
/// the platform's, clamped to 0.8..1.4), and stores the theme object of that
/// scheme and scale as `theme` of `global`; again on every change of either.
void followTheme(ApplicationView& view, providers::AppProviders& providers, state::GlobalState& global);

/// Keeps `view` in step with the theme (`followTheme`) and locale settings, the system's
/// brightness, the loading flag and the view size; sets the back block.
void bindToProviders(ApplicationView& view, providers::AppProviders& providers, state::GlobalState& global);

/// Loads the root view into `engine`; null (after logging why) when it fails.
QQuickWindow* loadRootView(QQmlEngine& engine);

/// The whole start of the user interface after the start-up steps: returns
/// the root window, attached to `window` and shown.
QQuickWindow* startApplication(QQmlEngine& engine, providers::AppProviders& providers, state::GlobalState& global,
                               QuickWindow& window);

}  // namespace app::views
