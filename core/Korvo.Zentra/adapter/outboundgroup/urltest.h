#pragma once
// The url-test group (the member with the lowest delay for the group's test
// URL, kept while within a tolerance; the choice reused for 10 s) and the
// fallback group (the first member alive for the test URL). Both can be
// pinned to a member by name.

#include <chrono>
#include <mutex>
#include <string>

#include "adapter/outboundgroup/groupbase.h"
#include "config/group_options.h"

namespace zentra::adapter::outboundgroup {

/// How long a url-test choice is reused.
inline constexpr std::chrono::seconds kFastReuse{10};

// (Named apart from its own URLTest operation.)
class URLTestGroup final : public GroupBase, public SelectAble {
 public:
  URLTestGroup(const config::GroupCommonOption& option, GroupBaseOption base, std::uint16_t tolerance);

  std::string Now() const;
  Task<Result<void>> Set(std::string name) override;
  void ForceSet(std::string name) override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata&, bool touch) override { return Fast(touch); }
  /// Tests every member against the group's own URL (`url` is not used).
  Task<Result<std::map<std::string, std::uint16_t>>> URLTest(const context::Context& ctx, std::string url,
                                                             constant::ExpectedStatus expected) override;
  /// The current member; computed at most once per `kFastReuse`.
  ProxyPtr Fast(bool touch) const;
  /// Drops the stored choice, checks the providers, drops it again.
  Task<void> HealthCheckAndReset();

 protected:
  void FillJSON(nlohmann::json& j) const override;

 private:
  ProxyPtr Choose(bool touch) const;
  void ResetFast() const;
  CheckFunc Check();

  std::string test_url_;
  std::string expected_status_;
  std::uint16_t tolerance_;
  bool disable_udp_;
  bool hidden_;
  std::string icon_;
  mutable std::mutex selected_mu_;
  std::string selected_;
  // The choice cache: one computation at a time, its result reused.
  mutable std::mutex fast_mu_;
  mutable ProxyPtr fast_node_;
  mutable ProxyPtr fast_result_;
  mutable std::optional<std::chrono::steady_clock::time_point> fast_at_;
};

class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(const config::GroupCommonOption& option, GroupBaseOption base);

  std::string Now() const;
  /// Pins a member; one that is not alive is tested first (5 s at most).
  Task<Result<void>> Set(std::string name) override;
  void ForceSet(std::string name) override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata&, bool touch) override { return FindAliveProxy(touch); }
  /// The pinned member while it is alive, else the first alive member.
  ProxyPtr FindAliveProxy(bool touch) const;

 protected:
  void FillJSON(nlohmann::json& j) const override;

 private:
  CheckFunc Check();

  bool disable_udp_;
  std::string test_url_;
  std::string expected_status_;
  bool hidden_;
  std::string icon_;
  mutable std::mutex selected_mu_;
  mutable std::string selected_;
};

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const config::GroupCommonOption& option,
                                            std::vector<ProxyProviderPtr> providers, std::uint16_t tolerance = 0);
Result<std::shared_ptr<Fallback>> NewFallback(const config::GroupCommonOption& option,
                                              std::vector<ProxyProviderPtr> providers);

}  // namespace zentra::adapter::outboundgroup
