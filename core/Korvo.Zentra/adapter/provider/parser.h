#pragma once
// The one parser of every file, HTTP and inline provider: reads a list (a YAML
// document with "proxies", or a share-link subscription), picks entries by
// type and name patterns, applies the provider's overrides and builds each
// proxy.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/structure.h"
#include "constant/adapters.h"
#include "rules/common/regex.h"

namespace zentra::adapter::provider {

/// One "proxy-name" rule: every match of `Pattern` in a name becomes `Target`
/// ("$1", "${name}" refer to captured groups).
struct OverrideProxyNameSchema {
  std::string Pattern;
  std::string Target;
  static const common::structure::FieldTable<OverrideProxyNameSchema>& Fields();
};

/// A provider's "override": each present field replaces that option of every
/// selected entry; the name fields rewrite the name.
struct OverrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<std::int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::optional<std::vector<OverrideProxyNameSchema>> ProxyName;
  static const common::structure::FieldTable<OverrideSchema>& Fields();
};

/// Limits of one list: larger lists are refused whole.
inline constexpr std::size_t kMaxListBytes = 64u << 20;
inline constexpr std::size_t kMaxListEntries = 100000;

/// Turns one content into proxies; fails whole, never with a partial list.
using ProxiesParser = std::function<Result<std::vector<constant::ProxyPtr>>(std::string_view content)>;

/// Errors: "invalid excludeFilter regex: %w", "invalid filter regex: %w", and
/// "invalid proxy-name pattern `%s`: %w" for a rename rule that does not compile.
Result<ProxiesParser> NewProxiesParser(const std::string& filter, const std::string& excludeFilter,
                                       const std::string& excludeType, const std::string& dialerProxy,
                                       const OverrideSchema& override);

}  // namespace zentra::adapter::provider
