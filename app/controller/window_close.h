#pragma once

// The close button of the app's window goes through the controller instead
// of closing the window at once.

class QObject;

namespace app::controller {

class AppController;

/// Every close event of `window` is refused and handed to `controller`: to
/// the background when there is a tray to come back from, else the ordered exit.
void routeWindowClose(QObject& window, AppController& controller, bool hasTray = false);

}  // namespace app::controller
