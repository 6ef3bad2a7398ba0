// The macOS look-up: the kernel's socket tables through sysctl, and the
// executable of the owning process through the process-information call.
// Built on macOS only; the table walk it feeds is tested on every system.

#if defined(__APPLE__)

#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "component/process/process.h"

namespace zentra::component::process {
namespace {

Result<std::vector<std::uint8_t>> ReadSysctl(const char* name) {
  std::size_t size = 0;
  if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0) return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  std::vector<std::uint8_t> buf(size);
  if (::sysctlbyname(name, buf.data(), &size, nullptr, 0) != 0) return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  buf.resize(size);
  return buf;
}

int KernelMajorHere() {
  auto release = ReadSysctl("kern.osrelease");
  if (!release) return 0;
  std::string text(release->begin(), release->end());
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return KernelMajor(text);
}

// proc_info (system call 336), kind 2 (by process number), flavour 11 (the
// executable's path).
Result<std::string> ExecPathOfPid(std::uint32_t pid) {
  char buf[1024] = {};
  if (::syscall(336, 2, static_cast<int>(pid), 11, 0ULL, buf, static_cast<int>(sizeof buf)) < 0 && errno != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace

// The tables name each socket's local end only: the peer is not needed.
Result<Owner> FindProcessName(std::string_view network, const netip::Addr& ip, std::uint16_t port,
                              const netip::Addr&, std::uint16_t) {
  auto net = ParseNetwork(network);
  if (!net) return Fail(net.error());
  // The record size is fixed for the life of the process.
  static const int major = KernelMajorHere();
  auto table = ReadSysctl(*net == Network::TCP ? "net.inet.tcp.pcblist_n" : "net.inet.udp.pcblist_n");
  if (!table) return Fail(table.error());
  auto pid = FindPidInPcbList(*table, PcbRecordSize(major, *net), *net, ip, port);
  if (!pid) return Fail(ErrNotFound());
  auto path = ExecPathOfPid(*pid);
  if (!path) return Fail(path.error());
  return Owner{0, std::move(*path)};
}

// One read of the tables answers, on the worker pool; nothing is retried.
Result<LookupStep> FindProcessStep(
    std::string_view network, const netip::Addr& ip, std::uint16_t port, const netip::Addr& peer,
    std::uint16_t peerPort, std::optional<std::pair<SocketEntry, std::chrono::steady_clock::time_point>>,
    bool quick) {
  if (quick) {
    LookupStep later;
    later.more = true;
    return later;
  }
  auto owner = FindProcessName(network, ip, port, peer, peerPort);
  if (!owner) return Fail(owner.error());
  LookupStep out;
  out.owner = std::move(*owner);
  return out;
}

}  // namespace zentra::component::process

#endif
