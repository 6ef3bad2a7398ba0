/*
 * Forwards dial and listen calls to a wrapped adapter and ties each resulting connection to the
 * wrapper's lifetime. A successful result passes through a helper that hands the connection a
 * shared reference to the wrapper. When the last such reference goes, the custom deleter closes
 * the adapter and then frees the wrapper. Explicit and automatic closing share one once-flag and
 * one stored result.
 */
#include "adapter/outbound/autoclose.h"

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace zentra::adapter::outbound {
namespace {

// `r` with its connection (when there is one) holding `owner`. A wrapper not
// held shared has no owner to give.
template <class C>
Result<C> Held(Result<C> r, const std::shared_ptr<const void>& owner) {
  if (r && owner) {
    // The connection itself must offer the reference-holding capability; one without it is
    // returned as it came and does not delay the close.
    if (auto* holder = common::net::FindCapability<RefAdder>(r->get())) holder->AddRef(owner);
  }
  return r;
}

}  // namespace

Result<nlohmann::json> autoCloseProxyAdapter::MarshalJSON() const { return ProxyAdapter_->MarshalJSON(); }

Task<Result<constant::ConnPtr>> autoCloseProxyAdapter::DialContext(const context::Context& ctx,
                                                                   const constant::Metadata& m) {
  auto c = co_await ProxyAdapter_->DialContext(ctx, m);
  // The reference shares the control block that carries the custom deleter, so a connection
  // outliving the configuration's tables puts off the close until it is destroyed.
  co_return Held(std::move(c), weak_from_this().lock());
}

Task<Result<constant::ConnPtr>> autoCloseProxyAdapter::DialContextWithDialer(const context::Context& ctx,
                                                                             constant::Dialer& dialer,
                                                                             const constant::Metadata& m) {
  auto c = co_await ProxyAdapter_->DialContextWithDialer(ctx, dialer, m);
  co_return Held(std::move(c), weak_from_this().lock());
}

Task<Result<constant::PacketConnPtr>> autoCloseProxyAdapter::ListenPacketContext(const context::Context& ctx,
                                                                                 const constant::Metadata& m) {
  auto c = co_await ProxyAdapter_->ListenPacketContext(ctx, m);
  co_return Held(std::move(c), weak_from_this().lock());
}

Task<Result<constant::PacketConnPtr>> autoCloseProxyAdapter::ListenPacketWithDialer(const context::Context& ctx,
                                                                                    constant::Dialer& dialer,
                                                                                    const constant::Metadata& m) {
  auto c = co_await ProxyAdapter_->ListenPacketWithDialer(ctx, dialer, m);
  co_return Held(std::move(c), weak_from_this().lock());
}

Result<void> autoCloseProxyAdapter::Close() {
  // A concurrent caller waits here until the first close has finished, so the stored result is
  // complete before anyone reads it.
  std::call_once(closeOnce_, [this] {
    log::Debugln("Closing outdated proxy [{}]", ProxyAdapter_->Name());
    closeErr_ = ProxyAdapter_->Close();
  });
  return closeErr_;
}

std::shared_ptr<autoCloseProxyAdapter> NewAutoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> adapter) {
  // The deleter is the close-when-unreferenced arrangement; an explicit Close
  // before it makes its call a no-op.
  return std::shared_ptr<autoCloseProxyAdapter>(new autoCloseProxyAdapter(std::move(adapter)),
                                                [](autoCloseProxyAdapter* a) {
                                                  (void)a->Close();
                                                  // Deletion comes last because closing still reads
                                                  // the wrapped adapter and writes the stored result.
                                                  delete a;
                                                });
}

}  // namespace zentra::adapter::outbound
