#pragma once
// Slots of the proxy groups, which the configuration parser (built below
// them) calls. Who fills them: `adapter::outboundgroup::Install()`
// (adapter/outboundgroup/install.cpp); unfilled, a call is journaled and
// answers nothing (a parse fails with "proxy groups are not installed").

#include <map>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/slot/slot.h"
#include "common/value/value.h"
#include "constant/adapters.h"
#include "constant/provider/interface.h"

namespace zentra::adapter::outboundgroup::slots {

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;
using Names = std::vector<std::string>;

/// One entry of "proxy-groups"; may enter the group's own provider in the
/// provider table. The names are the configured proxies and providers, sorted.
inline common::slot::Slot<Result<constant::ProxyAdapterPtr>(const common::value::Map&, const ProxyTable&,
                                                            ProviderTable&, const Names&, const Names&)>
    ParseProxyGroup{"outboundgroup.ParseProxyGroup",
                    [](const common::value::Map&, const ProxyTable&, ProviderTable&, const Names&,
                       const Names&) -> Result<constant::ProxyAdapterPtr> {
                      return Fail(Error("proxy groups are not installed"));
                    }};
/// A selector group over the given providers, starting at "COMPATIBLE".
inline common::slot::Slot<constant::ProxyAdapterPtr(const std::string&,
                                                    std::vector<constant::provider::ProxyProviderPtr>)>
    NewSelector{"outboundgroup.NewSelector"};

}  // namespace zentra::adapter::outboundgroup::slots
