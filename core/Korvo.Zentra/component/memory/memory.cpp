/*
 * Reads a process's resident and virtual memory sizes in bytes and converts them to and from JSON.
 * On macOS, GetMemoryInfo hands DlOpen to ProcPidInfoMemory, which opens the system library, makes
 * one call and closes it again. Elsewhere it parses statm and scales pages to bytes. No state is
 * kept between calls.
 */
#include "component/memory/memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>

#if defined(__APPLE__)
#include <dlfcn.h>
#endif

#include <nlohmann/json.hpp>

namespace zentra::component::memory {

void to_json(nlohmann::json& j, const MemoryInfoStat& m) { j = nlohmann::json{{"rss", m.RSS}, {"vms", m.VMS}}; }

// An absent key reads as 0, but a j that is not an object throws.
void from_json(const nlohmann::json& j, MemoryInfoStat& m) {
  m.RSS = j.value("rss", std::uint64_t{0});
  m.VMS = j.value("vms", std::uint64_t{0});
}

Result<MemoryInfoStat> ProcPidInfoMemory(int pid, const LibraryLoader& load) {
  auto lib = load(kSystemLibrary, kLazyGlobal);
  if (!lib) return Fail(lib.error());
  alignas(std::uint64_t) std::array<unsigned char, kTaskInfoSize> record{};
  // Its answer is not looked at: a failed call leaves the record zeroed.
  (void)lib->proc_pidinfo(pid, kProcPidTaskInfo, 0, record.data(), kTaskInfoSize);
  if (lib->close) lib->close();
  std::uint64_t virtual_size = 0, resident_size = 0;
  // Bytes 0 to 7 hold the virtual size and 8 to 15 the resident size, the reverse of
  // MemoryInfoStat's order.
  std::memcpy(&virtual_size, record.data(), sizeof virtual_size);
  std::memcpy(&resident_size, record.data() + sizeof virtual_size, sizeof resident_size);
  return MemoryInfoStat{resident_size, virtual_size};
}

#if defined(__APPLE__)
namespace {
Result<SystemLibrary> DlOpen(const std::string& path, int mode) {
  void* handle = ::dlopen(path.c_str(), mode);
  if (handle == nullptr) return Fail(Error(::dlerror()));
  using Fn = int (*)(int, int, std::uint64_t, void*, int);
  auto* fn = reinterpret_cast<Fn>(::dlsym(handle, "proc_pidinfo"));
  if (fn == nullptr) {
    // Taken before dlclose, which can itself change what dlerror reports.
    Error e(::dlerror());
    ::dlclose(handle);
    return Fail(e);
  }
  // fn is valid only until close runs.
  return SystemLibrary{fn, [handle] { ::dlclose(handle); }};
}
}  // namespace

Result<MemoryInfoStat> GetMemoryInfo(int pid) { return ProcPidInfoMemory(pid, DlOpen); }
#else
Result<MemoryInfoStat> GetMemoryInfo(int pid) {
  // The process table itself must be there; a missing process is not an error.
  struct stat st{};
  if (::stat("/proc/self/statm", &st) != 0) return Fail(Error("open /proc: process table not available"));
  // /proc/<pid>/statm: size resident shared text lib data dt, in pages.
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0, resident = 0;
  if (pid <= 0 || !(in >> size >> resident)) return MemoryInfoStat{};
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, a line starting "1000 250" gives RSS 1024000 and VMS 4096000.
  return MemoryInfoStat{resident * page, size * page};
}

#endif

}  // namespace zentra::component::memory
