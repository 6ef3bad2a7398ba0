/*
 * Sets up and tears down an open TUN device with its routes, and lists the system's interface
 * names.
 */
#include "listener/tun/device.h"

#include <net/if.h>
#include <unistd.h>

namespace zentra::listener::tun {

Result<void> FdDevice::Close() {
  if (fd_ < 0) return {};
  Result<void> r;
  // Routes go first, while the device still exists; a failed removal is reported only after the
  // descriptors are closed.
  if (routed_) r = routes_->Remove(o_);
  routed_ = false;
  if (own_) ::close(fd_);
  for (int q : queues_) ::close(q);
  queues_.clear();
  fd_ = -1;
  return r;
}

Result<void> FdDevice::Configure() {
  if (own_)
    if (auto r = routes_->Configure(o_); !r) return r;
  if (!o_.AutoRoute) return {};
  routed_ = true;  // a partial install is removed with the device
  return routes_->Install(o_);
}

Result<std::vector<std::string>> InterfaceNames() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return Fail(Error("list interfaces"));
  std::vector<std::string> out;
  for (auto* i = list; i->if_index != 0; ++i) out.emplace_back(i->if_name);
  ::if_freenameindex(list);
  // The names were copied into strings before the list was freed.
  return out;
}

}  // namespace zentra::listener::tun
