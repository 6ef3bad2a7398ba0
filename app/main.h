#pragma once

// The start-up of the app up to its first view.

class QQmlEngine;

namespace app {

/// Reads the operating system's version, builds the global state and its
/// providers, takes the single-instance lock, prepares the window and shows
/// the root view in `engine`, then runs the event loop. Gives the process's
/// exit status (0 for a second copy, which ends at once).
int appMain(QQmlEngine& engine);

}  // namespace app
