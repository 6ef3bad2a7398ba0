/*
 * Turns the ECH options into a configuration that hands out its config list on request, either
 * decoded from the option text or looked up through the proxy-server resolver; when disabled, the
 * result is a successful null.
 */
#include "adapter/outbound/shadowsocks.h"
#include "common/base64/base64.h"
#include "component/resolver/resolver.h"

namespace zentra::adapter::outbound {

namespace {

Task<Result<std::string>> FixedList(std::string list) { co_return list; }

Task<Result<std::string>> LookUpList(context::Context ctx, std::string server_name) {
  auto list = co_await component::resolver::ResolveECHWithResolver(
      ctx, std::move(server_name), component::resolver::ProxyServerResolverSlot.Load());
  if (!list) co_return Fail(list.error());
  co_return std::string(list->begin(), list->end());
}

}  // namespace

Result<component::ech::ConfigPtr> ECHOptions::Parse() const {
  if (!Enable) return component::ech::ConfigPtr();
  auto config = std::make_shared<component::ech::Config>();
  if (!Config.empty()) {
    auto list = common::base64::Decode(Config, common::base64::Encoding::Std);
    if (!list) return Fail(Errorf("base64 decode ech config string failed: {}", list.error().Text()));
    // The lambda passes a copy of the list into a coroutine that owns it, so the task does not
    // depend on the captures.
    config->GetEncryptedClientHelloConfigList = [list = std::move(*list)](context::Context, std::string) {
      return FixedList(list);
    };
  } else {
    config->GetEncryptedClientHelloConfigList = LookUpList;
  }
  return component::ech::ConfigPtr(std::move(config));
}

}  // namespace zentra::adapter::outbound
