#pragma once

// Connectivity read from the machine's network interfaces, looked at every
// `kInterval`: the kinds they give when listening starts are reported, then
// each change of them. Nothing is sent on the network.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "app/common/connectivity.h"
#include "app/common/scheduler.h"

namespace app::platform::linux {

/// The interfaces as the operating system lists them now.
std::vector<common::LinkState> systemLinks();

class InterfaceConnectivity final : public common::Connectivity {
 public:
  static constexpr std::chrono::milliseconds kInterval{2000};

  /// `links` reads the interfaces (the system's when none).
  explicit InterfaceConnectivity(common::Scheduler& scheduler,
                                 std::function<std::vector<common::LinkState>()> links = {});
  ~InterfaceConnectivity() override;

  void listen(Listener listener) override;

 private:
  void poll();
  std::vector<common::ConnectivityKind> read() const;

  common::Scheduler& scheduler_;
  std::function<std::vector<common::LinkState>()> links_;
  Listener listener_;
  std::optional<std::vector<common::ConnectivityKind>> last_;
  common::Scheduler::TimerId timer_ = 0;
};

}  // namespace app::platform::linux
