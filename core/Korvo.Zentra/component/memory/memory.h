#pragma once
// Memory figures of a process, from the operating system's process table.

#include <cstdint>

#include "common/errors/error.h"

namespace zentra::component::memory {

struct MemoryInfo {
  std::uint64_t RSS = 0;  ///< resident bytes
  std::uint64_t VMS = 0;  ///< virtual bytes
};

/// The figures of the process `pid`.
Result<MemoryInfo> GetMemoryInfo(int pid);

}  // namespace zentra::component::memory
