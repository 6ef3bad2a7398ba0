#pragma once

// The steps of the app's exit that need no event loop: what an end must still
// undo when the loop cannot serve it (busy for longer than the end may wait).
// Each step runs on a thread of its own, so it may only use what is safe from
// any thread (its own locks, system calls, files); it gives whether it was done.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace app::common {

using OffLoopExitStep = std::function<bool()>;

/// The steps the exit takes, in its order.
inline constexpr const char* kRestoreDnsStep = "restoring the DNS servers";
inline constexpr const char* kClearProxyStep = "clearing the system proxy";
inline constexpr const char* kEndEngineStep = "ending the engine";
inline constexpr const char* kRemoveSocketStep = "removing the engine's socket";

/// Registers `step` under `name` (none: nothing to undo); the exit's own
/// steps keep the exit's order, others follow in the order first registered.
/// Safe from any thread.
void setOffLoopExitStep(const std::string& name, OffLoopExitStep step);

/// The steps in that order, empty ones left out.
std::vector<std::pair<std::string, OffLoopExitStep>> offLoopExitSteps();

}  // namespace app::common
