#pragma once
// The AnyTLS server inbound: TLS connections whose first bytes are the
// SHA-256 of a user's password and a filler, then an AnyTLS session in the
// server role; each stream the client opens starts with its destination in
// SOCKS form and goes to the tunnel as that user's.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "constant/listener.h"
#include "listener/base/base.h"
#include "listener/inbound/inbound.h"

namespace zentra::listener::anytls {

/// "anytls" items of the listeners list.
struct AnyTLSOption {
  base::BaseOption Base;
  std::map<std::string, std::string> Users;  ///< user name to password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string PaddingScheme;
  static const common::structure::FieldTable<AnyTLSOption>& Fields();
};

/// What the server starts from.
struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;  ///< host:port, joined by ","
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string PaddingScheme;
  static const common::structure::FieldTable<AnyTLSServer>& Fields();
  /// The JSON text; "users", "client-auth-type", "client-auth-cert" and
  /// "padding-scheme" are left out when empty.
  std::string String() const;
};

class Listener final : public constant::MultiAddrListener {
 public:
  ~Listener() override;
  std::vector<common::net::Addr> AddrList() const override;
  /// Closes the listening sockets; running sessions go on.
  Result<void> Close() override;
  std::string Config() const override { return config_.String(); }
  /// Connections accepted so far (tests).
  std::size_t Accepted() const;

  struct State;

 private:
  friend Result<std::unique_ptr<Listener>> New(constant::Tunnel&, inbound::Additions, const AnyTLSServer&);
  Listener() = default;
  AnyTLSServer config_;
  std::shared_ptr<State> state_;
};

/// Starts the server for `record`. Without additions its records carry the
/// in-name "DEFAULT-ANYTLS".
Result<std::unique_ptr<Listener>> New(constant::Tunnel& tunnel, inbound::Additions additions,
                                      const AnyTLSServer& record);

/// The kind of an "anytls" item.
Result<constant::InboundListenerPtr> NewAnyTLS(const AnyTLSOption& option);

}  // namespace zentra::listener::anytls
