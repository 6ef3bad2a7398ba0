/*
 * Keeps a mutex-guarded, ordered registry of named exit steps; callers register into it and later
 * take a snapshot to run.
 */
#include "app/common/exit_steps.h"

#include <mutex>

namespace app::common {
namespace {

struct Steps {
  std::mutex mu;
  // The empty slots fix the order in advance, whichever step is registered first.
  std::vector<std::pair<std::string, OffLoopExitStep>> list{
      {kRestoreDnsStep, nullptr}, {kClearProxyStep, nullptr}, {kEndEngineStep, nullptr}, {kRemoveSocketStep, nullptr}};
};

// Never destroyed: an end that runs the steps may come while statics go.
Steps& steps() {
  static auto* instance = new Steps;
  return *instance;
}

}  // namespace

void setOffLoopExitStep(const std::string& name, OffLoopExitStep step) {
  Steps& s = steps();
  std::lock_guard lock(s.mu);
  for (auto& [n, f] : s.list) {
    if (n == name) {
      // An empty step clears the slot but keeps its place.
      f = std::move(step);
      return;
    }
  }
  s.list.emplace_back(name, std::move(step));
}

std::vector<std::pair<std::string, OffLoopExitStep>> offLoopExitSteps() {
  Steps& s = steps();
  std::lock_guard lock(s.mu);
  std::vector<std::pair<std::string, OffLoopExitStep>> out;
  for (const auto& [name, step] : s.list) {
    // Steps are copied out, so they can run without the lock held.
    if (step) out.emplace_back(name, step);
  }
  return out;
}

}  // namespace app::common
