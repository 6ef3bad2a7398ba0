#include "adapter/parser.h"

#include <string_view>

#include "adapter/outbound/autoclose.h"
#include "adapter/outbound/singmux.h"
#include "adapter/registry/registry.h"
#include "log/log.h"

namespace zentra::adapter {

Result<std::shared_ptr<Proxy>> ParseProxy(const common::value::Map& mapping) {
  const auto* t = mapping.Find("type");
  const auto* type = t ? t->Get<std::string>() : nullptr;
  if (type == nullptr) return Fail(Error("missing type"));
  auto build = registry::Types().Find(*type);
  if (!build) return Fail(Errorf("unsupport proxy type: {}", *type));
  auto adapter = (*build)(mapping);
  if (!adapter) return Fail(adapter.error());
  // Adapters of this engine share the outbound base, which the closing
  // wrapper needs; another adapter is held as it is.
  if (auto own = std::dynamic_pointer_cast<outbound::ProxyAdapter>(*adapter)) {
    // The "smux" map is decoded even when it stays off: a map that does not
    // decode fails the entry.
    if (const auto* smux = mapping.Find("smux"); smux && smux->Get<common::value::Map>()) {
      outbound::SingMuxOption option;
      if (auto r = common::structure::ProxyDecoder().Decode(*smux->Get<common::value::Map>(), option); !r)
        return Fail(r.error());
      if (option.Enabled) {
        auto mux = outbound::NewSingMux(option, std::move(own));
        if (!mux) return Fail(mux.error());
        own = std::move(*mux);
      }
    }
    return WrapProxyAdapter(outbound::NewAutoCloseProxyAdapter(std::move(own)));
  }
  return WrapProxyAdapter(std::move(*adapter));
}

}  // namespace zentra::adapter
