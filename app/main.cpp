#include "app/main.h"

#include <optional>

#include "app/common/lock.h"
#include "app/common/platform.h"
#include "app/providers/providers.h"
#include "app/services.h"
#include "app/state/global_state.h"

namespace app {
namespace {

// Until the desktop window exists the start-up prepares none; a lock that
// cannot be taken still ends the start with the right status.
class NoWindow final : public common::Window {
 public:
  std::optional<int> exitStatus;

 protected:
  void prepare(const common::WindowOptions&) override {}
  void showWindow() override {}
  void hideWindow() override {}
  std::optional<bool> visible() const override { return std::nullopt; }
  void exitProcess(int status) override { exitStatus = status; }
};

}  // namespace

int appMain() {
  const int version = systemInfo().version();
  NoWindow window;
  state::GlobalState& global = state::globalState();
  if (!global.initApp(version, window, common::singleInstanceLock().acquire())) return window.exitStatus.value_or(0);
  providers::appProviders();
  return 0;
}

}  // namespace app
