#pragma once
// The TUN device and the system's routes into it, each behind a small
// interface with a Linux and a macOS form. The device is opened (or an open
// descriptor adopted), given its addresses and MTU, and with auto-route the
// system's traffic is pointed at it; closing undoes the routes and closes the
// descriptor, which removes the device.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "listener/tun/command.h"
#include "listener/tun/config.h"

namespace zentra::listener::tun {

using common::netip::Addr;
using common::netip::Prefix;

/// What the device layer is given (the settings as `New` prepared them).
struct DeviceOptions {
  std::string Name;
  std::uint32_t MTU = 9000;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 65536;
  std::vector<Prefix> Inet4Address, Inet6Address;
  bool AutoRoute = false;
  bool StrictRoute = false;
  std::vector<Prefix> Inet4RouteAddress, Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress, Inet6RouteExcludeAddress;
  std::vector<Addr> Inet4LoopbackAddress, Inet6LoopbackAddress;
  std::vector<std::string> IncludeInterface, ExcludeInterface;
  std::vector<UidRange> IncludeUID, ExcludeUID;
  std::vector<PortRange> ExcludeSrcPort, ExcludeDstPort;
  std::vector<std::int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage, ExcludePackage;
  int FileDescriptor = 0;
  bool RecvMsgX = false, SendMsgX = false;
  std::int64_t IPRoute2TableIndex = 2022;
  std::int64_t IPRoute2RuleIndex = 9000;
  std::uint32_t AutoRedirectInputMark = 8227;
  std::uint32_t AutoRedirectOutputMark = 8228;
};

/// The system's routes into the device.
class Routes {
 public:
  virtual ~Routes() = default;
  /// Gives the device its addresses and MTU and brings it up.
  virtual Result<void> Configure(const DeviceOptions& o) = 0;
  /// Points the system's traffic at the device (auto-route).
  virtual Result<void> Install(const DeviceOptions& o) = 0;
  /// Removes what `Install` added; tries everything, reports the last error.
  virtual Result<void> Remove(const DeviceOptions& o) = 0;
};
using RoutesPtr = std::unique_ptr<Routes>;

/// The Linux form: `ip` commands; auto-route through a routing table of its
/// own and rules that send traffic there.
RoutesPtr NewIpRoutes(CommandRunnerPtr runner, std::string ip_program);
/// The macOS form: `ifconfig` and `route` commands.
RoutesPtr NewDarwinRoutes(CommandRunnerPtr runner, std::string ifconfig_program, std::string route_program);
/// This platform's form with the configured programs.
RoutesPtr PlatformRoutes();

/// The offload header that precedes each packet of a Linux device the engine
/// opened (the offload form): flags, GSO type, header length, segment size,
/// checksum start and offset (host order).
inline constexpr std::size_t kVnetHeaderSize = 10;

/// An open TUN device: a descriptor that reads and writes one IP packet per
/// call, without a packet-information header.
class Device {
 public:
  virtual ~Device() = default;
  virtual int Fd() const = 0;
  /// Bytes before each packet on the descriptor: the offload header of the
  /// offload form (`kVnetHeaderSize`), macOS's 4-byte address family, else 0.
  virtual std::size_t FrameHeader() const { return 0; }
  /// Whether that header is the offload header (else the address family).
  virtual bool OffloadHeader() const { return FrameHeader() == kVnetHeaderSize; }
  virtual const std::string& Name() const = 0;
  virtual const DeviceOptions& Options() const = 0;
  /// Further queues of a multi-queue device, read and written like `Fd()`.
  virtual std::vector<int> ExtraQueues() const { return {}; }
  /// Removes the routes, closes the descriptor; a second call does nothing.
  virtual Result<void> Close() = 0;
};
using DevicePtr = std::unique_ptr<Device>;

/// A device over an open descriptor, which both platform forms return.
class FdDevice final : public Device {
 public:
  /// `own`: the descriptor is closed with the device (not an adopted one).
  FdDevice(int fd, bool own, DeviceOptions o, RoutesPtr routes, std::size_t header = 0)
      : fd_(fd), own_(own), header_(header), o_(std::move(o)), routes_(std::move(routes)) {}
  ~FdDevice() override { (void)Close(); }
  int Fd() const override { return fd_; }
  std::size_t FrameHeader() const override { return header_; }
  std::vector<int> ExtraQueues() const override { return queues_; }
  /// Takes another queue's descriptor, closed with the device.
  void AddQueue(int fd) { queues_.push_back(fd); }
  const std::string& Name() const override { return o_.Name; }
  const DeviceOptions& Options() const override { return o_; }
  Result<void> Close() override;
  /// Gives the device its addresses (when it made the device) and, with
  /// auto-route, its routes; what was installed goes again with `Close`.
  Result<void> Configure();

 private:
  int fd_;
  bool own_;
  std::size_t header_;
  DeviceOptions o_;
  RoutesPtr routes_;
  std::vector<int> queues_;
  bool routed_ = false;
};

/// Opens the device `o.Name` (or adopts `o.FileDescriptor`), configures it and,
/// with auto-route, installs the routes. Everything opened is closed on failure.
Result<DevicePtr> OpenDevice(const DeviceOptions& o, RoutesPtr routes);

/// The names of the system's network interfaces.
Result<std::vector<std::string>> InterfaceNames();

/// The interface name behind an open TUN descriptor (a utun control socket
/// on macOS).
Result<std::string> DescriptorInterfaceName(int fd);

}  // namespace zentra::listener::tun
