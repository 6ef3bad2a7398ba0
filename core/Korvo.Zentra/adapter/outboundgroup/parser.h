#pragma once
// Turns one entry of "proxy-groups" into a group: decodes its options,
// resolves members and providers by name, makes the group's own "proxies" a
// compatible provider (entered in the provider table under the group's name)
// and builds the group of the requested kind.

#include <map>
#include <string>
#include <vector>

#include "adapter/outboundgroup/groupbase.h"
#include "common/value/value.h"

namespace zentra::adapter::outboundgroup {

using ProxyTable = std::map<std::string, ProxyPtr>;
using ProviderTable = std::map<std::string, ProxyProviderPtr>;

/// The load-balance and relay kinds, whose groups are not built here yet.
inline const Error ErrKindNotBuilt{"group kind not built yet:"};

/// `all_proxies` and `all_providers`: the configured proxy and provider
/// names, sorted. On success `providers` may hold the group's own provider.
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const common::value::Map& config, const ProxyTable& proxies,
                                                  ProviderTable& providers, const std::vector<std::string>& all_proxies,
                                                  const std::vector<std::string>& all_providers);

}  // namespace zentra::adapter::outboundgroup
