/*
 * Connects the outbound adapters to the engine by registering the proxy types and then filling
 * three slots: building a built-in adapter, wrapping an adapter as a proxy, and parsing a proxy
 * from a map.
 */
#include "adapter/install.h"

#include "adapter/outbound/direct.h"
#include "adapter/outbound/register.h"
#include "adapter/outbound/reject.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "adapter/slots.h"

namespace zentra::adapter {
namespace {

constant::ProxyAdapterPtr NewBuiltin(constant::AdapterType type) {
  using constant::AdapterType;
  switch (type) {
    case AdapterType::Direct: return outbound::NewDirect();
    case AdapterType::Reject: return outbound::NewReject();
    case AdapterType::RejectDrop: return outbound::NewRejectDrop();
    case AdapterType::Compatible: return outbound::NewCompatible();
    case AdapterType::Pass: return outbound::NewPass();
    // Any type beyond these five gives a null pointer, which a caller has to check for.
    default: return nullptr;
  }
}

}  // namespace

void Install() {
  outbound::RegisterProxyTypes();
  slots::NewBuiltin.Fill(NewBuiltin);
  slots::NewProxy.Fill([](constant::ProxyAdapterPtr a) -> constant::ProxyPtr { return WrapProxyAdapter(std::move(a)); });
  slots::ParseProxy.Fill([](const common::value::Map& m) -> Result<constant::ProxyPtr> {
    // A parse error passes through unchanged; only a success is converted to the slot's pointer
    // type.
    auto p = ParseProxy(m);
    if (!p) return Fail(p.error());
    return constant::ProxyPtr(std::move(*p));
  });
}

}  // namespace zentra::adapter
