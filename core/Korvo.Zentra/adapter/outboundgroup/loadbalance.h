#pragma once
// The load-balance group: each connection goes to one alive member chosen by
// a strategy — consistent hashing on the destination site (the default),
// members in turn, or sticky sessions per source and destination.

#include <cstdint>
#include <functional>
#include <string>

#include "adapter/outboundgroup/groupbase.h"
#include "config/group_options.h"

namespace zentra::adapter::outboundgroup {

/// Chooses one member of a non-empty list for a connection (metadata may be
/// null); `touch` says whether the choice is used.
using StrategyFn = std::function<ProxyPtr(const std::vector<ProxyPtr>&, const constant::Metadata*, bool touch)>;

/// The published jump consistent hash: a bucket in [0, buckets).
std::int32_t JumpHash(std::uint64_t key, std::int32_t buckets);
/// The destination key: an IP literal host as written, else the host's
/// registrable domain, else the destination IP, else empty.
std::string DestinationKey(const constant::Metadata* m);
/// The source IP's text followed by the destination key.
std::string SourceAndDestinationKey(const constant::Metadata* m);

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(const config::GroupCommonOption& option, GroupBaseOption base, StrategyFn strategy);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUDP() const override { return !disable_udp_; }
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override;

 protected:
  void FillJSON(nlohmann::json& j) const override;

 private:
  CheckFunc Check();
  bool disable_udp_;
  StrategyFn strategy_;
  std::string test_url_;
  std::string expected_status_;
  bool hidden_;
  std::string icon_;
};

/// Whether the text names one of the three strategies (compared exactly).
bool IsLoadBalanceStrategy(const std::string& strategy);

/// "%w: %s" of "unsupported strategy" for any text but "consistent-hashing",
/// "round-robin" and "sticky-sessions".
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const config::GroupCommonOption& option,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const std::string& strategy);

}  // namespace zentra::adapter::outboundgroup
