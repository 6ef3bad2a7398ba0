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

Error Errno(const char* what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

class LinuxDevice final : public Device {
 public:
  LinuxDevice(int fd, bool own, DeviceOptions o, RoutesPtr routes)
      : fd_(fd), own_(own), o_(std::move(o)), routes_(std::move(routes)) {}
  ~LinuxDevice() override { (void)Close(); }
  int Fd() const override { return fd_; }
  std::size_t FrameHeader() const override { return vnet_ ? kVnetHeaderSize : 0; }
  void SetVnet() { vnet_ = true; }
  const std::string& Name() const override { return o_.Name; }
  const DeviceOptions& Options() const override { return o_; }
  void SetRouted() { routed_ = true; }
  Result<void> Close() override {
    if (fd_ < 0) return {};
    Result<void> r;
    if (routed_) r = routes_->Remove(o_);
    routed_ = false;
    if (own_) ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
  bool own_;
  DeviceOptions o_;
  RoutesPtr routes_;
  bool routed_ = false;
  bool vnet_ = false;
};

}  // namespace

Result<DevicePtr> OpenDevice(const DeviceOptions& given, RoutesPtr routes) {
  DeviceOptions o = given;
  int fd = -1;
  const bool own = o.FileDescriptor <= 0;
  if (own) {
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(Errno("open /dev/net/tun"));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The GSO form: the kernel hands over and takes whole TCP super-packets
    // with their checksums left partial, behind an offload header.
    if (o.GSO) ifr.ifr_flags |= IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, o.Name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      auto e = Errno("create tun device");
      ::close(fd);
      return Fail(e);
    }
    o.Name = ifr.ifr_name;
    if (o.GSO && ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
      auto e = Errno("set tun offloads");
      ::close(fd);
      return Fail(e);
    }
  } else {
    fd = o.FileDescriptor;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ifreq ifr{};
    if (o.Name.empty() && ::ioctl(fd, TUNGETIFF, &ifr) == 0) o.Name = ifr.ifr_name;
  }
  auto* raw = routes.get();
  auto dev = std::make_unique<LinuxDevice>(fd, own, o, std::move(routes));
  if (own && o.GSO) dev->SetVnet();
  if (own)
    if (auto r = raw->Configure(o); !r) return Fail(r.error());
  if (o.AutoRoute) {
    dev->SetRouted();
    if (auto r = raw->Install(o); !r) return Fail(r.error());  // closing the device removes the part made
  }
  return DevicePtr(std::move(dev));
}

Result<std::vector<std::string>> InterfaceNames() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return Fail(Errno("list interfaces"));
  std::vector<std::string> out;
  for (auto* i = list; i->if_index != 0; ++i) out.emplace_back(i->if_name);
  ::if_freenameindex(list);
  return out;
}

Result<std::string> DescriptorInterfaceName(int) { return Fail(Error("not a utun control descriptor")); }

}  // namespace zentra::listener::tun
#endif
