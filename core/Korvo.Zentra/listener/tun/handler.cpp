/*
 * Decides what happens to each flow the stack delivers, and finds network interfaces for the
 * engine. TCP and UDP flows whose destination counts as hijacked DNS are answered through the DNS
 * relay; others move on to the bridge with their connection. Echo requests get either a direct
 * control or an empty result. The finders share one interface table, built on first use and
 * replaced by Update, and the dialer's finder falls back from that table to the monitor while
 * refusing the TUN device's own name.
 */
#include "listener/tun/handler.h"

#include <net/if.h>

#include "common/coro/semaphore.h"
#include "component/dnsrelay/dnsrelay.h"
#include "context/context.h"
#include "dns/slots.h"
#include "log/log.h"

namespace zentra::listener::tun {
namespace detail {
// The writer of a hijacked flow and the flow's lock (awaitable: replies are
// written under it), emptied when the flow ends so that answers still on
// their way are dropped.
struct HijackWriter {
  // A single permit makes this a mutex that a coroutine can hold across the awaited write.
  common::coro::Semaphore lock{1};
  std::shared_ptr<common::net::PacketConn> conn;
};
}  // namespace detail
namespace {
using detail::HijackWriter;

namespace net = common::net;
namespace iface = component::iface;

AddrPort AddrPortOf(const bridge::Socksaddr& s) { return AddrPort(s.Addr.Unmap(), s.Port); }

// Runs detached, one per query, so it owns the query bytes and shares the writer. A failed or
// timed-out relay sends nothing.
Task<void> RelayHijacked(std::vector<std::byte> query, std::shared_ptr<HijackWriter> writer, net::Addr from) {
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), kHijackQueryTimeout);
  std::vector<std::byte> answer(kHijackPacketSize);
  auto n = co_await component::dnsrelay::RelayDnsPacket(ctx, query, answer, kHijackPacketSize);
  cancel();
  if (!n) co_return;  // the client asks again on its own
  // Taken only once the answer is ready, so a slow query does not hold up the replies to others.
  // The connection is checked under the permit because the flow may have ended meanwhile.
  co_await writer->lock.Acquire();
  if (writer->conn) (void)co_await writer->conn->WriteTo(n->Bytes(answer), from);
  writer->lock.Release();
}

}  // namespace

bool Handler::ShouldHijackDns(const AddrPort& dst) const {
  const auto ip = dst.Addr().Unmap();
  if (ip.IsLoopback() && dst.Port() == 53) return true;
  for (const auto& e : dns_adds_) {
    if (e.Addr().Unmap() == ip && e.Port() == dst.Port()) return true;
    if (e.Addr().IsUnspecified() && dst.Port() == 53) return true;
  }
  return false;
}

Task<Result<void>> Handler::NewConnection(net::ConnPtr conn, bridge::InboundContext m) {
  // Worked out before the metadata is moved into the bridge call.
  const AddrPort dst = AddrPortOf(m.Destination);
  if (!ShouldHijackDns(dst)) {
    // A named context: g++ 12 frees a braced temporary argument of a
    // co_await wrongly (its empty strings as if they were on the heap).
    bridge::ConnContext ctx;
    co_return co_await bridge_->NewConnection(std::move(ctx), std::move(conn), std::move(m));
  }
  log::Debugln("[DNS] hijack tcp:{}", dst.String());
  // The relay borrows the connection, which stays owned here and is closed whatever the relay
  // returns.
  auto r = co_await component::dnsrelay::RelayDnsConn(context::Context::Background(), *conn,
                                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          kHijackReadTimeout));
  (void)conn->Close();
  co_return r;
}

// For hijacked DNS this coroutine is the flow's only reader. It starts a RelayHijacked task for
// each packet, so answers may go back in a different order from the queries.
Task<Result<void>> Handler::NewPacketConnection(net::PacketConnPtr conn, bridge::InboundContext m) {
  const AddrPort dst = AddrPortOf(m.Destination);
  if (!ShouldHijackDns(dst)) {
    bridge::ConnContext ctx;  // named, as above
    // The stack reads a flow on the context of the device's reader; its
    // sessions run beside it, and the replies hop back.
    ctx.replies_anywhere = true;
    co_return co_await bridge_->NewPacketConnection(std::move(ctx), std::move(conn), std::move(m));
  }
  log::Debugln("[DNS] hijack udp:{} from {}", dst.String(), AddrPortOf(m.Source).String());
  auto writer = std::make_shared<HijackWriter>();
  std::shared_ptr<net::PacketConn> pc(std::move(conn));
  writer->conn = pc;
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::byte> buf(kHijackPacketSize);
  Error ended = net::ErrClosed;
  // The deadline is renewed before each read, so the flow ends after ten seconds without a packet
  // rather than ten seconds in total.
  for (;;) {
    (void)pc->SetReadDeadline(net::Clock::now() + kHijackReadTimeout);
    auto got = co_await pc->ReadFrom(buf);
    if (!got) {
      ended = got.error();
      break;
    }
    // Each task needs its own copy because the next read overwrites the buffer while the relay is
    // still running.
    std::vector<std::byte> query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
    asio::co_spawn(ex, RelayHijacked(std::move(query), writer, got->from), asio::detached);
  }
  // Waiting for the permit lets a reply that is being written finish. Tasks that get the permit
  // later find no connection and drop their answers.
  co_await writer->lock.Acquire();
  writer->conn.reset();
  writer->lock.Release();
  (void)pc->Close();
  if (bridge::ShouldIgnorePacketError(ended)) co_return Result<void>{};
  co_return Fail(ended);
}

// An empty optional is a success without a direct control, given for other networks, disabled
// forwarding and fake addresses. An error means the direct attempt itself failed.
Task<Result<std::optional<component::dialer::Control>>> Handler::PrepareConnection(std::string network,
                                                                                  common::netip::Addr src,
                                                                                  common::netip::Addr dst) {
  using Out = Result<std::optional<component::dialer::Control>>;
  if (network != "icmp") co_return Out(std::nullopt);
  // The slot is called only when filled; otherwise no address counts as fake.
  const bool fake = dns::slots::IsFakeIP.Filled() && dns::slots::IsFakeIP(dst);
  if (disable_icmp_ || fake) {
    log::Infoln("[ICMP] {} {} --> {} using fake ping echo", network, src.String(), dst.String());
    co_return Out(std::nullopt);
  }
  log::Infoln("[ICMP] {} {} --> {} using DIRECT", network, src.String(), dst.String());
  auto control = co_await component::dialer::ICMPControl(dst);
  if (!control) {
    log::Warnln("[ICMP] failed to connect to {}", dst.String());
    co_return Fail(control.error());
  }
  log::Debugln("[ICMP] success connect to {}", dst.String());
  co_return Out(std::optional<component::dialer::Control>(std::move(*control)));
}

// ---- finders ----

Result<iface::TablePtr> DefaultInterfaceFinder::Table() {
  // Fills list_ and table_ together, so ByIndex can scan the list after a successful call.
  std::lock_guard lock(mu_);
  if (!table_) {
    auto list = iface::SystemInterfaces();
    if (!list) return Fail(list.error());
    list_ = *list;
    table_ = std::make_shared<const iface::Table>(list_);
  }
  return table_;
}

Result<void> DefaultInterfaceFinder::Update() {
  // Flushed first so that the list read next is fresh and not the cached one.
  iface::FlushCache();
  auto list = iface::SystemInterfaces();
  std::lock_guard lock(mu_);
  if (!list) {
    // Dropping the table makes the next Table call read the system again instead of serving old
    // data.
    table_.reset();
    return Fail(list.error());
  }
  list_ = *list;
  table_ = std::make_shared<const iface::Table>(list_);
  return {};
}

Result<iface::InterfacePtr> DefaultInterfaceFinder::ByName(const std::string& name) {
  // Attempts run from 0 to 3, which allows four lookups with three refreshes between them. A name
  // the system does not know either fails at the first miss.
  for (int attempt = 0;; ++attempt) {
    auto t = Table();
    if (!t) return Fail(t.error());
    auto found = (*t)->ByName(name);
    if (found) return found;
    // The system may know an interface the table has not seen yet.
    if (attempt == kFinderRetries || ::if_nametoindex(name.c_str()) == 0) return Fail(iface::ErrIfaceNotFound);
    if (auto u = Update(); !u) return Fail(u.error());
  }
}

Result<iface::InterfacePtr> DefaultInterfaceFinder::ByIndex(int index) {
  for (int attempt = 0;; ++attempt) {
    if (auto t = Table(); !t) return Fail(t.error());
    {
      // Table has released the lock by now; taking it around that call would deadlock, as the
      // mutex is not recursive.
      std::lock_guard lock(mu_);
      for (const auto& i : list_)
        if (i.Index == index) return iface::InterfacePtr(std::make_shared<const iface::Interface>(i));
    }
    char name[IF_NAMESIZE]{};
    if (attempt == kFinderRetries || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr)
      return Fail(iface::ErrIfaceNotFound);
    if (auto u = Update(); !u) return Fail(u.error());
  }
}

Result<iface::InterfacePtr> DefaultInterfaceFinder::ByAddr(const common::netip::Addr& addr) {
  // Unlike the lookups by name and index, a miss here does not refresh the table.
  auto t = Table();
  if (!t) return Fail(t.error());
  return (*t)->ByAddr(addr);
}

DefaultInterfaceFinder& PackageFinder() {
  static DefaultInterfaceFinder finder;
  return finder;
}

// The table's answer for the address wins over the monitor's, and the result is empty when neither
// has one.
std::string DialerInterfaceFinder::DefaultInterfaceName(const common::netip::Addr& addr) {
  if (auto i = PackageFinder().ByAddr(addr)) return (*i)->Name;
  if (monitor_) return monitor_->DefaultInterfaceName();
  return {};
}

std::string DialerInterfaceFinder::FindInterfaceName(const common::netip::Addr& destination) {
  // The unspecified addresses are fallbacks for when the destination itself yields no usable name.
  // A name equal to the TUN device is skipped, since sending through it would lead the engine's
  // traffic back into the device.
  for (const auto& candidate : {destination, common::netip::Addr::IPv4Unspecified(),
                                common::netip::Addr::IPv6Unspecified()}) {
    const std::string name = DefaultInterfaceName(candidate);
    if (name == tun_name_) {
      log::Warnln("[TUN] Auto detect interface for {} get same name with tun", destination.String());
    } else if (!name.empty() && name != "<nil>") {
      log::Debugln("[TUN] Auto detect interface for {} --> {}", destination.String(), name);
      return name;
    } else {
      log::Warnln("[TUN] Auto detect interface for {} get empty name.", destination.String());
    }
  }
  log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback", destination.String());
  return "<invalid>";
}

}  // namespace zentra::listener::tun
