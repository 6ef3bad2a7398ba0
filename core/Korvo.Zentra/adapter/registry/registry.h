#pragma once
// The proxy types the engine can build from a proxy entry: type keyword ->
// options record (with its field table) and factory. `ParseProxy` reads the
// entry's "type", finds the type here, decodes the entry into the type's
// record with the "proxy" decoder and calls the factory.
//
// Adding a proxy type:
//   1. Its options record and constructor, in the type's own directory or file
//      under adapter/outbound (the wire format under transport/<protocol>):
//        struct TrojanOption {
//          BasicOption Basic;  // embedded: the keys every entry accepts
//          std::string Name, Server, Password;
//          int Port = 0;
//          static const common::structure::FieldTable<TrojanOption>& Fields();
//        };
//        Result<constant::ProxyAdapterPtr> NewTrojan(const TrojanOption& option);
//   2. One line in `RegisterProxyTypes` (adapter/outbound/register.cpp):
//        registry::RegisterProxyType<TrojanOption>("trojan", NewTrojan);
//      with a third argument when fields are preset before the entry's keys
//      are read (an option record holding those defaults).
// Nothing else changes: the parser, the groups and the tunnel see the type
// through the adapter interface.

#include <string>
#include <utility>

#include "common/structure/registry.h"
#include "common/structure/structure.h"
#include "constant/adapters.h"

namespace zentra::adapter::registry {

using ProxyTypes = common::structure::Registry<constant::ProxyAdapterPtr>;

/// The process-wide registry of proxy types.
ProxyTypes& Types();

/// Registers a proxy type whose entries decode into `Option` with the
/// "proxy" decoder.
template <common::structure::Record Option, class Make>
void RegisterProxyType(std::string keyword, Make make, Option preset = Option{}) {
  Types().Add(std::move(keyword), common::structure::ProxyDecoder(), std::move(make), std::move(preset));
}

}  // namespace zentra::adapter::registry
