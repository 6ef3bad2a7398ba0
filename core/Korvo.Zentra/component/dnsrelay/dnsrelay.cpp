/*
 * Forwards DNS calls to handlers held in two process-wide slots: a function loads its slot, fails
 * at once when it is empty, and otherwise awaits the handler's method of the same name.
 */
#include "component/dnsrelay/dnsrelay.h"

namespace zentra::component::dnsrelay {

resolver::AtomicPtr<Relay> RelaySlot;
resolver::AtomicPtr<LocalServer> LocalDnsServerSlot;

Task<Result<dns::msg::Msg>> ServeMsg(const context::Context& ctx, const dns::msg::Msg& query) {
  auto server = LocalDnsServerSlot.Load();
  if (!server) co_return Fail(resolver::ErrIPNotFound);
  co_return co_await server->ServeMsg(ctx, query);
}

Task<Result<void>> RelayDnsConn(const context::Context& ctx, common::net::Conn& conn,
                                std::chrono::milliseconds read_timeout) {
  // Loaded once into a local, so the test and the call see the same handler even if the slot is
  // changed in between.
  auto relay = RelaySlot.Load();
  if (!relay) co_return Fail(ErrNoHandler);
  co_return co_await relay->RelayDnsConn(ctx, conn, read_timeout);
}

Task<Result<PacketAnswer>> RelayDnsPacket(const context::Context& ctx, std::span<const std::byte> query,
                                          std::span<std::byte> answer, std::size_t limit) {
  auto relay = RelaySlot.Load();
  if (!relay) co_return Fail(ErrNoHandler);
  co_return co_await relay->RelayDnsPacket(ctx, query, answer, limit);
}

}  // namespace zentra::component::dnsrelay
