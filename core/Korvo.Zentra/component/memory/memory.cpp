#include "component/memory/memory.h"

#include <unistd.h>

#include <fstream>

namespace zentra::component::memory {

Result<MemoryInfo> GetMemoryInfo(int pid) {
  // /proc/<pid>/statm: size resident shared text lib data dt, in pages.
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return Fail(Errorf("read memory of process {}: no such process", pid));
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return MemoryInfo{resident * page, size * page};
}

}  // namespace zentra::component::memory
