#pragma once
// The local kinds of the listeners list: "http", "socks", "mixed", "redir",
// "tproxy" and "tunnel". Each item starts its workers on every address of its base when
// it listens, and closes them all when one fails or when it is closed.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "listener/base/base.h"
#include "listener/config/servers.h"

namespace zentra::listener::local {

/// "http" items.
struct HTTPOption {
  base::BaseOption Base;
  std::optional<std::vector<base::AuthUser>> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  config::RealityConfig RealityConfig;
  static const common::structure::FieldTable<HTTPOption>& Fields();
};

/// "socks" and "mixed" items; "udp" is on unless the item turns it off.
struct SocksOption {
  base::BaseOption Base;
  std::optional<std::vector<base::AuthUser>> Users;
  bool UDP = true;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  config::RealityConfig RealityConfig;
  static const common::structure::FieldTable<SocksOption>& Fields();
};
using MixedOption = SocksOption;

/// "redir" items.
struct RedirOption {
  base::BaseOption Base;
  static const common::structure::FieldTable<RedirOption>& Fields();
};

/// "tproxy" items; "udp" is on unless the item turns it off.
struct TProxyOption {
  base::BaseOption Base;
  bool UDP = true;
  static const common::structure::FieldTable<TProxyOption>& Fields();
};

/// "tunnel" items: a port forward to "target" for each of "network".
struct TunnelOption {
  base::BaseOption Base;
  std::vector<std::string> Network;
  std::string Target;
  static const common::structure::FieldTable<TunnelOption>& Fields();
};

namespace detail {
/// One started worker of a local kind: its bound address and what closes it.
struct Worker {
  bool tcp = true;
  std::string scheme;      ///< "tcp://" or "udp://" before the address of a tunnel's worker
  std::string close_word;  ///< "tcp", "udp" or "redir": names the worker in a close error
  std::function<std::string()> address;
  std::function<Result<void>()> close;
};
/// Closes the TCP workers, then the UDP ones, each in start order, and
/// clears the list; each failure is "close %s listener %s err: %w" (the
/// worker's word, its address, the cause), all of them joined.
Result<void> CloseWorkers(std::vector<Worker>& workers);
}  // namespace detail

/// Each fails with the base's error; the result listens once `Listen` runs.
Result<constant::InboundListenerPtr> NewHTTP(const HTTPOption& option);
Result<constant::InboundListenerPtr> NewSocks(const SocksOption& option);
Result<constant::InboundListenerPtr> NewMixed(const MixedOption& option);
Result<constant::InboundListenerPtr> NewTunnel(const TunnelOption& option);
Result<constant::InboundListenerPtr> NewRedir(const RedirOption& option);
Result<constant::InboundListenerPtr> NewTProxy(const TProxyOption& option);

}  // namespace zentra::listener::local
