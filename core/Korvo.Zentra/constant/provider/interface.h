#pragma once
// Contracts of proxy and rule providers, of the sources their content comes
// from, and of what they need of the tunnel.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/callback_list.h"
#include "common/utils/hash.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/provider/provider.h"
#include "constant/rule.h"
#include "context/context.h"

namespace zentra::constant::provider {

using zentra::Task;

/// What both provider kinds share.
class Provider {
 public:
  virtual ~Provider() = default;
  /// The first load: from the local copy, or by fetching.
  virtual Task<Result<void>> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  /// Fetches again now; the current content stays on failure.
  virtual Task<Result<void>> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

/// A provider of proxies.
class ProxyProvider : public Provider {
 public:
  virtual std::size_t Count() const = 0;
  /// Tests every proxy now.
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  /// Adds a group's test URL to the periodic checks (interval in seconds).
  virtual void RegisterHealthCheckTask(std::string url, ExpectedStatus expected, std::string filter,
                                       std::uint32_t interval) = 0;
  /// Marks the provider in use, so that lazy checks start.
  virtual void Touch() = 0;
  /// Raised by one each time the list of proxies is replaced.
  virtual std::uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

/// The matcher behind a rule provider; its kind depends on the behaviour, and
/// users that need it (the TUN route builder) look for the kind they know.
class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
};

/// A provider of rules or rule entries.
class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  /// Rules or entries held.
  virtual std::size_t Count() const = 0;
  /// As `Rule::Match`, without a target.
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  /// The current matcher; null before the first load.
  virtual std::shared_ptr<const RuleStrategy> Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

/// Where a provider's content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  /// The local file holding the content.
  virtual std::string Path() const = 0;
  /// The proxy to fetch through; empty for direct.
  virtual std::string Proxy() const = 0;
  struct Content {
    std::string bytes;
    common::utils::HashType hash;  ///< MD5 of `bytes`
  };
  /// The current content: a file vehicle reads its file, an HTTP vehicle
  /// fetches (and may make the request conditional on `held`, the hash of
  /// the content already held).
  virtual Task<Result<Content>> Read(context::Context ctx, common::utils::HashType held) = 0;
  virtual provider::VehicleType Type() const = 0;
  /// The source URL; empty for a file vehicle.
  virtual std::string Url() const = 0;
  /// Stores fetched content in the local file.
  virtual Result<void> Write(std::string_view bytes) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

/// What providers and the TUN inbound need of the tunnel.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  /// Rule providers announce an update here; listeners register to hear it.
  virtual common::utils::CallbackList<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace zentra::constant::provider
