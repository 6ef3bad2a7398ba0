#pragma once
// The VLESS server inbound: the "vless" kind of the listeners list starts
// `New`, whose `Service` reads each request header behind the shared carrier
// set-up, finds the user by UUID and hands the stream, the UDP flow or the
// multiplexed session to the bridge.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "listener/base/base.h"
#include "listener/bridge/bridge.h"
#include "listener/config/servers.h"

namespace zentra::listener::sing_vless {

namespace net = common::net;

inline const Error ErrPlainVless{"disallow using Vless without any certificates/reality/decryption config"};

/// "vless" items.
struct VlessOption {
  base::BaseOption Base;
  std::optional<std::vector<config::VlessUser>> Users;
  std::string Decryption;
  config::Carriers Carrier;  ///< "ws-path" … "reality-config"
  bridge::MuxOption MuxOption;
  static const common::structure::FieldTable<VlessOption>& Fields();
};

/// The server side of VLESS for one inbound.
class Service {
 public:
  explicit Service(bridge::ListenerHandlerPtr handler) : handler_(std::move(handler)) {}
  /// Replaces the users: three parallel lists. A UUID text that is no UUID
  /// stands for its name-based UUID.
  void UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                   const std::vector<std::string>& flows);
  /// Reads the request of `conn` and hands it on; returns once the delivered
  /// stream is done, or at the first error (the caller closes `conn` then).
  Task<Result<void>> NewConnection(net::ConnPtr& conn, bridge::InboundContext m);

 private:
  struct Users {
    std::map<std::array<std::uint8_t, 16>, std::string> names;
    std::map<std::string, std::string> flows;
  };
  std::shared_ptr<const Users> UsersNow() const;
  bridge::ListenerHandlerPtr handler_;
  mutable std::mutex mu_;
  std::shared_ptr<const Users> users_ = std::make_shared<Users>();
};

/// The kind of a "vless" item.
Result<constant::InboundListenerPtr> NewVless(const VlessOption& option);

/// Starts the server for `record`. Without additions its records carry the
/// in-name "DEFAULT-VLESS".
Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::VlessServer& record, constant::Tunnel& tunnel,
                                                         inbound::Additions additions);

}  // namespace zentra::listener::sing_vless
