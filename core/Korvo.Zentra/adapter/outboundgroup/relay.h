#pragma once
// The relay group: a connection goes through every member in order, each
// member's server reached through the ones before it. Choosing groups stand
// for their current choice; direct members drop out.

#include <string>
#include <vector>

#include "adapter/outboundgroup/groupbase.h"
#include "config/group_options.h"

namespace zentra::adapter::outboundgroup {

class Relay final : public GroupBase {
 public:
  Relay(const config::GroupCommonOption& option, GroupBaseOption base);

  /// The hops of one connection and every element met while resolving them.
  struct Route {
    std::vector<ProxyPtr> hops;
    std::vector<ProxyPtr> chain;
  };
  Route Resolve(const constant::Metadata* m, bool touch) const;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUDP() const override;
  /// The last hop's address; empty without hops.
  std::string Addr() const override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 protected:
  void FillJSON(nlohmann::json& j) const override;

 private:
  bool hidden_;
  std::string icon_;
};

/// Logs that the relay kind is deprecated in favour of "dialer-proxy".
Result<std::shared_ptr<Relay>> NewRelay(const config::GroupCommonOption& option,
                                        std::vector<ProxyProviderPtr> providers);

}  // namespace zentra::adapter::outboundgroup
