#pragma once
// The select group: every connection goes through the member the user picked
// by name; a name no member bears falls back to the first member.

#include <mutex>
#include <string>

#include "adapter/outboundgroup/groupbase.h"
#include "config/group_options.h"

namespace zentra::adapter::outboundgroup {

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(const config::GroupCommonOption& option, GroupBaseOption base);

  /// The current member's name (without touching).
  std::string Now() const;
  Task<Result<void>> Set(std::string name) override;
  void ForceSet(std::string name) override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata&, bool touch) override { return SelectedProxy(touch); }

 protected:
  void FillJSON(nlohmann::json& j) const override;

 private:
  ProxyPtr SelectedProxy(bool touch) const;

  bool disable_udp_;
  std::string test_url_;
  bool hidden_;
  std::string icon_;
  mutable std::mutex mu_;
  std::string selected_ = "COMPATIBLE";
};

/// Fails only when a filter piece does not compile.
Result<std::shared_ptr<Selector>> NewSelector(const config::GroupCommonOption& option,
                                              std::vector<ProxyProviderPtr> providers);

/// The base option of a group from its common options.
GroupBaseOption BaseOptionOf(const config::GroupCommonOption& option, constant::AdapterType type,
                             std::vector<ProxyProviderPtr> providers);

}  // namespace zentra::adapter::outboundgroup
