#pragma once
// Slots of the process look-up, which the tunnel calls while routing. Who
// fills them: `core::InstallServices` (core/services.cpp), which runs the
// look-up on the worker pool; while they are empty the tunnel looks nothing
// up.

#include <cstdint>
#include <optional>
#include <string>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "common/slot/slot.h"

namespace zentra::component::process {

/// The process that owns a local socket.
struct ProcessInfo {
  std::uint32_t uid = 0;
  std::string path;
};

namespace slots {
/// The process behind (network text, source address, source port, inbound
/// address, inbound port): the socket whose local end is the connection's
/// source and whose peer is the address it came in on (invalid: unknown).
inline common::slot::Slot<Task<Result<ProcessInfo>>(std::string, common::netip::Addr, std::uint16_t,
                                                     common::netip::Addr, std::uint16_t)>
    FindProcessName{"process.FindProcessName"};
/// The package name of a process, where the platform has one.
inline common::slot::Slot<std::optional<std::string>(const ProcessInfo&)> FindPackageName{"process.FindPackageName"};
}  // namespace slots

}  // namespace zentra::component::process
