// The Linux TUN device: /dev/net/tun in TUN mode without packet information.
#if defined(__linux__)
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "listener/tun/device.h"

namespace zentra::listener::tun {
namespace {

// Queues of a device the engine opens, each read by its own reader.
constexpr int kQueues = 2;

Error Errno(const char* what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

}  // namespace

Result<DevicePtr> OpenDevice(const DeviceOptions& given, RoutesPtr routes) {
  DeviceOptions o = given;
  int fd = -1;
  const bool own = o.FileDescriptor <= 0;
  if (own) {
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(Errno("open /dev/net/tun"));
    ifreq ifr{};
    // Every packet behind an offload header: checksums may be left partial,
    // and the stack hands back runs of TCP segments joined into one. With
    // the gso setting the kernel hands over whole TCP super-packets too.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
    std::strncpy(ifr.ifr_name, o.Name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      auto e = Errno("create tun device");
      ::close(fd);
      return Fail(e);
    }
    o.Name = ifr.ifr_name;
    const unsigned offloads = TUN_F_CSUM | (o.GSO ? TUN_F_TSO4 | TUN_F_TSO6 : 0u);
    if (::ioctl(fd, TUNSETOFFLOAD, offloads) != 0) {
      auto e = Errno("set tun offloads");
      ::close(fd);
      return Fail(e);
    }
  } else {
    fd = o.FileDescriptor;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (o.Name.empty())
      if (auto name = DescriptorInterfaceName(fd)) o.Name = *name;
  }
  auto dev = std::make_unique<FdDevice>(fd, own, o, std::move(routes), own ? kVnetHeaderSize : 0);
  // More queues, so that several readers share the traffic; a device that
  // takes fewer keeps what it took.
  for (int i = 1; own && i < kQueues; ++i) {
    const int q = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (q < 0) break;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
    std::strncpy(ifr.ifr_name, o.Name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(q, TUNSETIFF, &ifr) != 0) {
      ::close(q);
      break;
    }
    dev->AddQueue(q);
  }
  if (auto r = dev->Configure(); !r) return Fail(r.error());
  return DevicePtr(std::move(dev));
}

// The name of the device behind an open TUN descriptor.
Result<std::string> DescriptorInterfaceName(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return Fail(Errno("read tun interface name"));
  return std::string(ifr.ifr_name);
}

}  // namespace zentra::listener::tun
#endif
