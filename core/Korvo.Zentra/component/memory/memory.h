#pragma once
// Memory figures of a process, from the operating system (on Linux from
// /proc/<pid>/statm).

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/error.h"

namespace zentra::component::memory {

struct MemoryInfoStat {
  std::uint64_t RSS = 0;  ///< resident bytes, "rss"
  std::uint64_t VMS = 0;  ///< virtual bytes, "vms"
  friend bool operator==(const MemoryInfoStat&, const MemoryInfoStat&) = default;
};
using MemoryInfo = MemoryInfoStat;

void to_json(nlohmann::json& j, const MemoryInfoStat& m);
void from_json(const nlohmann::json& j, MemoryInfoStat& m);

/// The figures of the process `pid`. A process that does not exist (or whose
/// figures cannot be read) gives 0 and 0; only an operating system without the
/// process table fails.
Result<MemoryInfoStat> GetMemoryInfo(int pid);

}  // namespace zentra::component::memory
