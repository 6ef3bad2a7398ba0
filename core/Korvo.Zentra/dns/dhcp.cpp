// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dns/dhcp.h"

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <random>

#include "common/net/socket/udp_conn.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "config/parser.h"
#include "dns/oneshot.h"
#include "dns/resolver.h"
#include "log/log.h"

namespace zentra::dns {
namespace {

using common::netip::Addr;

constexpr std::size_t kReceiveBuffer = 576;

std::uint32_t RandomXid() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<std::uint32_t>(gen());
}

Task<Result<common::netip::Prefix>> InterfaceIPv4(std::string name) {
  auto iface = co_await component::iface::ResolveInterface(std::move(name));
  if (!iface) co_return Fail(iface.error());
  co_return (*iface)->PickIPv4Addr(Addr{});
}

}  // namespace

// Reads datagrams until the first OFFER of transaction `xid`; its servers
// (when it lists any) go into `out`, which is closed at the end either way.
static Task<void> ReceiveOffer(std::shared_ptr<common::net::PacketConn> c, std::uint32_t xid,
                               std::shared_ptr<OneShot<std::vector<Addr>>> out) {
  std::vector<std::byte> buf(kReceiveBuffer);
  while (true) {
    auto got = co_await c->ReadFrom(buf);
    if (!got) break;
    auto offer = ParseDHCPOffer(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), got->size), xid);
    if (!offer) continue;
    if (!offer->empty()) out->Set(std::move(*offer));
    break;
  }
  out->Close();
}

Task<Result<std::vector<Addr>>> ResolveDNSFromDHCP(const context::Context& ctx, std::string iface_name) {
  using component::dialer::ListenPacket;
  // Temporaries are kept out of co_await expressions: g++ 12 mishandles them.
  const common::netip::AddrPort remote(Addr::From4({255, 255, 255, 255}), 67);
  component::dialer::Options options{component::dialer::WithInterface(iface_name),
                                     component::dialer::WithAddrReuse(true)};
  std::string network = "udp4", local = "0.0.0.0:68";
  auto listened = co_await ListenPacket(ctx, network, local, remote, options);
  if (!listened) co_return Fail(listened.error());
  std::shared_ptr<common::net::PacketConn> conn = std::move(*listened);
  struct CloseAtEnd {
    std::shared_ptr<common::net::PacketConn> c;
    ~CloseAtEnd() { (void)c->Close(); }
  } close_at_end{conn};
  auto iface = co_await component::iface::ResolveInterface(iface_name);
  if (!iface) co_return Fail(iface.error());
  // The broadcast goes out of this interface only (the dialer leaves a
  // wildcard-bound socket unbound), and needs the socket's permission.
  if (auto* udp = dynamic_cast<common::net::socket::UdpConn*>(conn.get())) {
    const int fd = udp->NativeHandle();
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, (*iface)->Name.c_str(),
                     static_cast<socklen_t>((*iface)->Name.size())) != 0)
      co_return Fail(Error::FromCode({errno, std::system_category()}));
  }
  const std::uint32_t xid = RandomXid();
  const auto discover = EncodeDHCPDiscover((*iface)->HardwareAddr, xid);

  auto result = std::make_shared<OneShot<std::vector<Addr>>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ReceiveOffer(conn, xid, result), asio::detached);

  const common::net::Addr to{"udp", "255.255.255.255", 67};
  auto sent = co_await conn->WriteTo(std::as_bytes(std::span(discover)), to);
  if (!sent) co_return Fail(sent.error());
  auto servers = co_await result->Wait(ctx);
  if (servers) co_return std::move(*servers);
  if (ctx.Err()) co_return Fail(ErrDHCPNotResponding);
  co_return Fail(ErrDNSOptionNotFound);
}

namespace {

class DHCPClient final : public Client, public std::enable_shared_from_this<DHCPClient> {
 public:
  DHCPClient(std::string iface, DHCPClientOptions o) : iface_(std::move(iface)), o_(std::move(o)) {
    if (!o_.iface_addr) o_.iface_addr = InterfaceIPv4;
  }

  std::string Address() const override {
    std::lock_guard lock(mu_);
    std::string out;
    if (clients_) {
      for (const auto& c : *clients_) {
        if (!out.empty()) out += ',';
        out += c->Address();
      }
    }
    return out;
  }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) override {
    auto clients = co_await Resolve(ctx);
    if (!clients) co_return Fail(clients.error());
    auto r = co_await BatchExchange(ctx, *clients, query);
    co_return std::move(r.msg);
  }

  void ResetConnection() override {
    std::lock_guard lock(mu_);
    if (clients_)
      for (const auto& c : *clients_) c->ResetConnection();
  }

 private:
  using Done = OneShot<bool>;

  Task<Result<Clients>> Resolve(const context::Context& ctx) {
    co_await Check();
    while (true) {
      std::shared_ptr<Done> done;
      {
        std::lock_guard lock(mu_);
        if (err_) co_return Fail(*err_);
        if (clients_) co_return *clients_;
        done = done_;
      }
      if (!done) co_return Fail(ErrDNSOptionNotFound);  // not reached: a check always leaves one of the three
      (void)co_await done->Wait(ctx);
      if (auto e = ctx.Err()) co_return Fail(*e);
    }
  }

  // The validity check: looks at the interface at most every `recheck` and
  // starts a query when its address changed or the last answer is too old.
  Task<void> Check() {
    const auto now = o_.now();
    {
      std::lock_guard lock(mu_);
      if (now < iface_invalidate_) co_return;
      iface_invalidate_ = now + o_.recheck;
    }
    // The interface table is read outside the lock; the fields are set under it.
    auto picked = co_await o_.iface_addr(iface_);
    std::shared_ptr<Done> started;
    {
      std::lock_guard lock(mu_);
      if (!picked) {
        err_ = picked.error();
        co_return;
      }
      if (now < dns_invalidate_ && iface_addr_ && *picked == *iface_addr_) co_return;
      dns_invalidate_ = now + o_.validity;
      iface_addr_ = *picked;
      if (done_) co_return;
      done_ = started = std::make_shared<Done>();
    }
    // Spawned outside the lock: the task may run at once on this thread.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, Query(shared_from_this(), std::move(started)), asio::detached);
  }

  static Task<void> Query(std::shared_ptr<DHCPClient> self, std::shared_ptr<Done> done) {
    auto ex = co_await asio::this_coro::executor;
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), self->o_.query_timeout);
    auto ips = co_await self->o_.query(ctx, self->iface_);
    cancel();
    std::optional<Clients> learned;
    std::optional<Error> err;
    if (ips) {
      std::vector<config::NameServer> servers;
      for (const auto& ip : *ips) {
        config::NameServer ns;
        ns.Addr = common::netip::JoinHostPort(ip.String(), "53");
        ns.ProxyName = self->iface_;  // names no proxy: the dialer binds to the interface
        servers.push_back(std::move(ns));
      }
      learned = Transform(servers, nullptr);
    } else {
      err = ips.error();
      log::Warnln("[DNS] dhcp://{} failed: {}", self->iface_, ips.error());
    }
    {
      std::lock_guard lock(self->mu_);
      self->done_.reset();
      self->clients_ = std::move(learned);
      self->err_ = std::move(err);
    }
    done->Set(true);
  }

  const std::string iface_;
  DHCPClientOptions o_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point iface_invalidate_{}, dns_invalidate_{};
  std::optional<common::netip::Prefix> iface_addr_;
  std::shared_ptr<Done> done_;
  std::optional<Clients> clients_;
  std::optional<Error> err_;
};

}  // namespace

ClientPtr NewDHCPClient(std::string iface, DHCPClientOptions options) {
  return std::make_shared<DHCPClient>(std::move(iface), std::move(options));
}

}  // namespace zentra::dns
