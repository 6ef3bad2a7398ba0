#pragma once
// The engine's own DNS server: one chain of stages (static hosts, fake
// addresses, recording of real answers, the resolver) answering queries that
// arrive on the "listen" address over UDP and TCP, and in-process through
// the local-server slot.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "component/dnsrelay/dnsrelay.h"
#include "component/resolver/resolver.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"

namespace zentra::dns {

/// One stage of the chain, or the whole chain.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<Result<Msg>> Serve(const context::Context& ctx, const Msg& query) const = 0;
};
using HandlerPtr = std::shared_ptr<const Handler>;
/// A stage made around the next one.
using Middleware = std::function<HandlerPtr(HandlerPtr next)>;

/// The stages in order (the first outermost) over `last`.
HandlerPtr Compose(const std::vector<Middleware>& stages, HandlerPtr last);

/// The chain of `resolver` with the static `hosts` (none: no hosts stage)
/// and the stages `enhancer` asks for (none: normal mode).
HandlerPtr NewHandler(ResolverPtr resolver, component::resolver::HostsPtr hosts, EnhancerPtr enhancer);

/// "at least one question is required" for a query without one; else the
/// answer of `h`.
Task<Result<Msg>> HandlerWithContext(const context::Context& ctx, const HandlerPtr& h, const Msg& query);

/// The in-process server of the local-server slot.
class LocalServer final : public component::dnsrelay::LocalServer {
 public:
  explicit LocalServer(HandlerPtr h) : h_(std::move(h)) {}
  Task<Result<Msg>> ServeMsg(const context::Context& ctx, const Msg& query) override {
    return HandlerWithContext(ctx, h_, query);
  }

 private:
  HandlerPtr h_;
};

/// (Re)starts the network server on `address` ("host:port"): the same
/// address with a resolver keeps the sockets and swaps the chain; another
/// address closes both listeners and opens new ones; an empty address, port
/// 0 or an address that does not split leaves no server running.
void ReCreateServer(const std::string& address, ResolverPtr resolver, component::resolver::HostsPtr hosts,
                    EnhancerPtr enhancer);

/// The bound UDP and TCP addresses of the running server ("host:port"; empty
/// while that listener is not up).
std::pair<std::string, std::string> ServerAddresses();

}  // namespace zentra::dns
