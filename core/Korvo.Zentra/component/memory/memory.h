#pragma once
// Memory figures of a process, from the operating system (on Linux from
// /proc/<pid>/statm, on macOS from proc_pidinfo).

#include <cstdint>
#include <functional>
#include <string>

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
/// process table (Linux) or without its system library (macOS) fails.
Result<MemoryInfoStat> GetMemoryInfo(int pid);

/// The macOS form reads the figures through proc_pidinfo of the system
/// library, opened afresh for each call by a loader that tests stand in for.
using ProcPidInfoFunc = std::function<int(int pid, int flavor, std::uint64_t arg, void* buffer, int size)>;
struct SystemLibrary {
  ProcPidInfoFunc proc_pidinfo;  ///< the bound "proc_pidinfo"
  std::function<void()> close;
};
/// Opens the library at `path` with `mode` and binds "proc_pidinfo".
using LibraryLoader = std::function<Result<SystemLibrary>(const std::string& path, int mode)>;
inline constexpr const char* kSystemLibrary = "/usr/lib/libSystem.B.dylib";
inline constexpr int kLazyGlobal = 9;   // RTLD_LAZY | RTLD_GLOBAL on macOS
inline constexpr int kProcPidTaskInfo = 4;
inline constexpr int kTaskInfoSize = 96;  // virtual size, then resident size, as 64-bit fields first
/// The figures from the task-information record of `pid`: a failed open is
/// its error; a failed call leaves the record zeroed, so 0 and 0.
Result<MemoryInfoStat> ProcPidInfoMemory(int pid, const LibraryLoader& load);

}  // namespace zentra::component::memory
