// The macOS utun device: a kernel control socket of "com.apple.net.utun_control"
// whose unit number gives the name utunN. Compiled on macOS only.
#if defined(__APPLE__)
#include <net/if.h>
#include <net/if_utun.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "listener/tun/device.h"

namespace zentra::listener::tun {

Result<DevicePtr> OpenDevice(const DeviceOptions& given, RoutesPtr routes) {
  DeviceOptions o = given;
  const bool own = o.FileDescriptor <= 0;
  int fd = o.FileDescriptor;
  if (own) {
    fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
    if (fd < 0) return Fail(Error("open utun control socket"));
    ctl_info info{};
    std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name);
    if (::ioctl(fd, CTLIOCGINFO, &info) != 0) {
      ::close(fd);
      return Fail(Error("find utun control"));
    }
    sockaddr_ctl addr{};
    addr.sc_len = sizeof addr;
    addr.sc_family = AF_SYSTEM;
    addr.ss_sysaddr = AF_SYS_CONTROL;
    addr.sc_id = info.ctl_id;
    addr.sc_unit = static_cast<std::uint32_t>(std::stoi(o.Name.substr(4))) + 1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return Fail(Error(fmt::format("create {}", o.Name)));
    }
  }
  // Each utun packet carries its address family in 4 bytes before it.
  auto dev = std::make_unique<FdDevice>(fd, own, o, std::move(routes), 4);
  if (auto r = dev->Configure(); !r) return Fail(r.error());
  return DevicePtr(std::move(dev));
}

Result<std::string> DescriptorInterfaceName(int fd) {
  char name[IFNAMSIZ]{};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name, &len) != 0) return Fail(Error("query utun name"));
  return std::string(name);
}

}  // namespace zentra::listener::tun
#endif
