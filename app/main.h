#pragma once

// The start-up of the app up to its first view.

namespace app {

/// Reads the operating system's version, builds the global state and its
/// providers, takes the single-instance lock and prepares the window. Gives
/// the process's exit status (0 for a second copy, which ends at once); the
/// view tree starts here once it exists.
int appMain();

}  // namespace app
