#pragma once
// The inbound kinds of the "listeners" list: kind keyword -> options record
// (with its field table) and factory. `ParseListener` reads the item's
// "type", finds the kind here, decodes the item into the kind's record with
// the "inbound" decoder and calls the factory.
//
// Adding an inbound kind:
//   1. Its options record and constructor in its own directory under
//      listener/ (the protocol's core under transport/<protocol>, shared
//      with the adapter):
//        struct TrojanServerOption {
//          BaseOption Base;  // embedded: name, listen, port, rule, proxy
//          std::vector<TrojanUser> Users;
//          static const common::structure::FieldTable<TrojanServerOption>& Fields();
//        };
//        Result<constant::InboundListenerPtr> NewTrojan(const TrojanServerOption& option);
//   2. One line in `RegisterInboundKinds` (listener/register.cpp):
//        registry::RegisterInboundKind<TrojanServerOption>("trojan", NewTrojan);
//      with a third argument when fields are preset before the item's keys
//      are read.
// A kind that also serves a classic port ("port", "socks-port",
// "mixed-port") registers its proxy worker too, which the classic families
// open through `ProxyWorkerOf`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/structure/registry.h"
#include "common/structure/structure.h"
#include "constant/listener.h"
#include "listener/inbound/listener.h"

namespace zentra::listener::registry {

using InboundKinds = common::structure::Registry<constant::InboundListenerPtr>;

/// The process-wide registry of inbound kinds.
InboundKinds& Kinds();

/// Registers an inbound kind whose items decode into `Option` with the
/// "inbound" decoder.
template <common::structure::Record Option, class Make>
void RegisterInboundKind(std::string keyword, Make make, Option preset = Option{}) {
  Kinds().Add(std::move(keyword), common::structure::InboundDecoder(), std::move(make), std::move(preset));
}

/// Opens one proxy worker on `settings.Listen`.
using ProxyWorker = std::function<Result<inbound::ProxyListenerPtr>(const inbound::AuthServer& settings,
                                                                    constant::Tunnel& tunnel,
                                                                    inbound::Additions additions)>;

/// Registers the proxy worker of a kind; a later one replaces it.
void RegisterProxyWorker(std::string keyword, ProxyWorker worker);
/// The proxy worker of `keyword`; none when the kind has none.
std::optional<ProxyWorker> ProxyWorkerOf(std::string_view keyword);

}  // namespace zentra::listener::registry
