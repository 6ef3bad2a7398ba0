#include "adapter/parser.h"

#include <string_view>

#include "adapter/outbound/autoclose.h"
#include "adapter/registry/registry.h"
#include "log/log.h"

namespace zentra::adapter {
namespace {

// Every type keyword a proxy entry may carry; a kind whose adapter is not
// registered yet fails its entries naming the type.
bool Known(std::string_view t) {
  for (std::string_view k : {"ss", "ssr", "socks5", "http", "vmess", "vless", "snell", "trojan", "hysteria",
                             "hysteria2", "wireguard", "tuic", "ssh", "mieru", "anytls", "direct", "dns", "reject"})
    if (t == k) return true;
  return false;
}

}  // namespace

Result<std::shared_ptr<Proxy>> ParseProxy(const common::value::Map& mapping) {
  const auto* t = mapping.Find("type");
  const auto* type = t ? t->Get<std::string>() : nullptr;
  if (type == nullptr) return Fail(Error("missing type"));
  auto build = registry::Types().Find(*type);
  if (!build) {
    if (Known(*type)) return Fail(Errorf("proxy type {} is not supported yet", *type));
    return Fail(Errorf("unsupport proxy type: {}", *type));
  }
  auto adapter = (*build)(mapping);
  if (!adapter) return Fail(adapter.error());
  if (const auto* smux = mapping.Find("smux"); smux && smux->Get<common::value::Map>()) {
    const auto* enabled = smux->Get<common::value::Map>()->Find("enabled");
    // The multiplexer is not built yet; the proxy works without it.
    if (enabled && enabled->Get<bool>() && *enabled->Get<bool>())
      log::Warnln("proxy {}: smux is not supported yet, connecting without it", (*adapter)->Name());
  }
  // Adapters of this engine share the outbound base, which the closing
  // wrapper needs; another adapter is held as it is.
  if (auto own = std::dynamic_pointer_cast<outbound::ProxyAdapter>(*adapter))
    return WrapProxyAdapter(outbound::NewAutoCloseProxyAdapter(std::move(own)));
  return WrapProxyAdapter(std::move(*adapter));
}

}  // namespace zentra::adapter
