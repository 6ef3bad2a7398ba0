#include "component/memory/memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace zentra::component::memory {

void to_json(nlohmann::json& j, const MemoryInfoStat& m) { j = nlohmann::json{{"rss", m.RSS}, {"vms", m.VMS}}; }

void from_json(const nlohmann::json& j, MemoryInfoStat& m) {
  m.RSS = j.value("rss", std::uint64_t{0});
  m.VMS = j.value("vms", std::uint64_t{0});
}

Result<MemoryInfoStat> GetMemoryInfo(int pid) {
  // The process table itself must be there; a missing process is not an error.
  struct stat st{};
  if (::stat("/proc/self/statm", &st) != 0) return Fail(Error("open /proc: process table not available"));
  // /proc/<pid>/statm: size resident shared text lib data dt, in pages.
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0, resident = 0;
  if (pid <= 0 || !(in >> size >> resident)) return MemoryInfoStat{};
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return MemoryInfoStat{resident * page, size * page};
}

}  // namespace zentra::component::memory
