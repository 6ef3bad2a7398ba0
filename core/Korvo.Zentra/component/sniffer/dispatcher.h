#pragma once
// The sniffer dispatcher: decides for each new connection or UDP session
// whether to sniff, runs the configured sniffers, filters what they find and
// writes it into the connection's `Metadata`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/lru/lru.h"
#include "component/sniffer/sniffer.h"
#include "config/parser.h"
#include "tunnel/tunnel.h"

namespace zentra::component::sniffer {

/// Failed sniffs after which a destination is skipped.
inline constexpr std::uint8_t kSkipAfterFailures = 5;
inline constexpr std::int64_t kSkipListSize = 128;
inline constexpr std::int64_t kSkipListAge = 600;  // seconds

class Dispatcher final : public tunnel::SnifferDispatcher, public std::enable_shared_from_this<Dispatcher> {
 public:
  /// The disabled dispatcher with nothing in it.
  Dispatcher() = default;

  bool Enable() const override { return enable_; }
  Task<bool> TCPSniff(common::net::BufferedConn& conn, constant::Metadata& metadata) override;
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                     constant::PacketSenderPtr sender) override;

  /// The failure count of a destination ("ip:port"), for tests.
  std::optional<std::uint8_t> Failures(const std::string& key);
  /// The skip list's clock, for tests (whole Unix seconds).
  void SetClock(std::function<std::int64_t()> now);

 private:
  friend std::pair<std::shared_ptr<Dispatcher>, Result<void>> NewDispatcher(const config::SnifferConfig& cfg);
  using SkipList = common::lru::LruCache<std::string, std::uint8_t>;

  bool ShouldOverride(const constant::Metadata& m) const;
  bool DomainCanReplace(std::string_view host) const;
  void CountFailure(const std::string& key);
  Task<Result<std::string>> SniffDomain(common::net::BufferedConn& conn, const constant::Metadata& m,
                                        const std::string& key);

  bool enable_ = false;
  std::vector<std::pair<SnifferPtr, config::SniffingSettings>> sniffers_;
  std::vector<config::DomainMatcherPtr> force_domain_;
  std::vector<config::IPMatcherPtr> skip_src_address_;
  std::vector<config::IPMatcherPtr> skip_dst_address_;
  std::vector<config::DomainMatcherPtr> skip_domain_;
  std::unique_ptr<SkipList> skip_list_;
  bool force_dns_mapping_ = false;
  bool parse_pure_ip_ = false;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

/// Builds the dispatcher; a sniffer that cannot be made gives the disabled
/// empty dispatcher together with the error.
std::pair<DispatcherPtr, Result<void>> NewDispatcher(const config::SnifferConfig& cfg);

/// Puts a sniffed host into `metadata`; with `override` it also becomes the
/// destination (the address is cleared, so the tunnel resolves the name).
void ReplaceDomainIn(constant::Metadata& metadata, std::string_view host, bool override);

/// Whether `host` is a valid host name.
bool IsDomainName(std::string_view host);

}  // namespace zentra::component::sniffer
