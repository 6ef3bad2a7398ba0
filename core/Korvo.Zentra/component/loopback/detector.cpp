#include "component/loopback/detector.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/callback/callback.h"
#include "common/netip/asio.h"
#include "common/utils/parse_bool.h"
#include "common/xsync/published.h"

namespace zentra::component::loopback {
namespace {

common::xsync::Published<DetectorPtr> g_own_dials;

std::optional<common::netip::AddrPort> LocalEnd(const common::net::Addr& local) {
  auto ip = common::netip::ParseAddr(local.host);
  if (!ip || !ip->IsValid()) return std::nullopt;
  return common::netip::AddrPort(ip->Unmap(), local.port);
}


Error Refuse(const constant::Metadata& m) { return Errorf("{} to: {}", ErrReject, m.RemoteAddress()); }

}  // namespace

// A socket registered at its connect: forgotten when the connection goes.
DetectorPtr OwnDials() { return g_own_dials.Load(); }

// A direct adapter's detector enters its sockets in `OwnDials` (when there
// is one), tagged as its own: one entry that the tunnel's look-up of every
// arriving stream finds, so that a chain that passes through a direct dial
// keeps its count of returns, and that the direct adapter's own check finds
// by the tag. `in` is the detector whose register holds the entry; `kept`
// says it is the dialing detector's own register.
struct Detector::Registration {
  Registration(std::weak_ptr<Detector> i, bool k, Ends e) : in(std::move(i)), kept(k), key(std::move(e)) {}
  ~Registration() {
    auto d = in.lock();
    if (!d) return;
    d->conns_.Delete(key);
    if (kept) d->kept_.fetch_sub(1, std::memory_order_seq_cst);
  }
  std::weak_ptr<Detector> in;
  bool kept;
  Ends key;
};

namespace {
std::uint64_t NextDetectorId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

Detector::Detector() : id_(NextDetectorId()) {}

namespace {
// Mixes one end's address and port into `h`, eight bytes at a time; a zone
// (rare) counts by its hash.
std::uint64_t MixEnd(std::uint64_t h, const common::netip::AddrPort& end) {
  auto mix = [&](std::uint64_t v) {
    h = (h ^ v) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  };
  const auto bytes = end.Addr().As16();
  std::uint64_t high, low;
  std::memcpy(&high, bytes.data(), 8);
  std::memcpy(&low, bytes.data() + 8, 8);
  mix(high);
  mix(low ^ end.Port());
  if (!end.Addr().Zone().empty()) h ^= std::hash<std::string>{}(end.Addr().Zone());
  return h;
}

// A destination's fingerprint in a connect slot: never 0 (a free slot).
std::uint64_t Fingerprint(const common::netip::AddrPort& to) { return MixEnd(0x9e3779b97f4a7c15ULL, to) | 1; }

// The slot a thread's connects try first: threads get theirs in turn.
unsigned OwnFlight() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned own = next.fetch_add(1, std::memory_order_relaxed);
  return own;
}
}  // namespace

std::size_t Detector::EndsHash::operator()(const Ends& e) const noexcept {
  // Both ends (a look-up and a store per connection).
  return static_cast<std::size_t>(MixEnd(MixEnd(0x9e3779b97f4a7c15ULL, e.local), e.remote));
}

Detector::Flight* Detector::TakeFlight(std::uint64_t fingerprint) {
  // At most one connect per thread is under way, so with more threads than
  // slots a slot frees within a connect(2).
  const unsigned own = OwnFlight();
  for (unsigned i = own;; ++i) {
    if (i != own && i % kFlights == own % kFlights) std::this_thread::yield();  // all taken
    Flight& f = flights_[i % kFlights];
    std::uint64_t free = 0;
    if (f.to.load(std::memory_order_relaxed) == 0 &&
        f.to.compare_exchange_strong(free, fingerprint, std::memory_order_seq_cst)) {
      const unsigned used = i % kFlights + 1;
      for (unsigned seen = flights_used_.load(std::memory_order_seq_cst);
           seen < used && !flights_used_.compare_exchange_weak(seen, used, std::memory_order_seq_cst);) {
      }
      return &f;
    }
  }
}

void Detector::Land(Flight& flight) {
  flight.to.store(0, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst) == 0) return;
  // A check that saw this slot taken waits under the lock: taking it here
  // makes sure it is waiting (or has not looked yet) before the wake-up.
  { std::lock_guard lock(flight_mu_); }
  flight_cv_.notify_all();
}

bool Detector::InFlight(std::uint64_t fingerprint) const {
  const unsigned used = flights_used_.load(std::memory_order_seq_cst);
  for (unsigned i = 0; i < used; ++i)
    if (flights_[i].to.load(std::memory_order_seq_cst) == fingerprint) return true;
  return false;
}

component::dialer::Connecting Detector::Connect(const context::Context& ctx, int fd,
                                                const common::netip::AddrPort& to) {
  const auto remote = common::netip::ToTcpEndpoint(to);
  const common::netip::AddrPort dest(to.Addr().Unmap(), to.Port());
  // Whatever the outcome, the connect is over once registered (or failed).
  struct Landed {
    Detector& d;
    Flight& f;
    ~Landed() { d.Land(f); }
  } landed{*this, *TakeFlight(Fingerprint(dest))};
  component::dialer::Connecting out;
  if (::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) != 0) out.error = errno;
  if (out.error != 0 && out.error != EINPROGRESS) return out;
  // The kernel gave the socket its local end when connect(2) sent the SYN.
  boost::asio::ip::tcp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &len) != 0) return out;
  local.resize(len);
  const auto end = common::netip::FromEndpoint(local);
  if (!end.IsValid() || end.Port() == 0) return out;
  out.local = end;
  Ends key{common::netip::AddrPort(end.Addr().Unmap(), end.Port()), dest};
  Entry entry{FlowOf(ctx), id_};
  if (auto own = OwnDials(); own && own.get() != this) {
    own->conns_.Store(key, std::move(entry));
    out.registration = std::make_shared<Registration>(own, false, std::move(key));
    return out;
  }
  kept_.fetch_add(1, std::memory_order_seq_cst);
  conns_.Store(key, std::move(entry));
  out.registration = std::make_shared<Registration>(weak_from_this(), true, std::move(key));
  return out;
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  auto end = LocalEnd(conn->LocalAddr());
  auto far = LocalEnd(conn->RemoteAddr());
  if (!end || !far) return conn;
  Ends key{std::move(*end), std::move(*far)};
  kept_.fetch_add(1, std::memory_order_seq_cst);
  conns_.Store(key, Entry{nullptr, id_});
  auto registration = std::make_shared<Registration>(weak_from_this(), true, std::move(key));
  return common::callback::NewCloseCallbackConn(std::move(conn), [registration]() mutable { registration.reset(); });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  auto end = LocalEnd(conn->LocalAddr());
  if (!end) return conn;
  const std::uint16_t port = end->Port();
  packet_conns_.Store(port, true);
  std::weak_ptr<Detector> self = weak_from_this();
  return common::callback::NewCloseCallbackPacketConn(std::move(conn), [self, port] {
    if (auto d = self.lock()) d->packet_conns_.Delete(port);
  });
}

// An inner flow registered at its opening: forgotten when it ends.
struct Detector::CarriedRegistration {
  CarriedRegistration(std::weak_ptr<Detector> d, Carried k, std::uint64_t s)
      : detector(std::move(d)), key(k), serial(s) {}
  ~CarriedRegistration() {
    auto d = detector.lock();
    if (!d) return;
    if (auto e = d->carried_.Load(key); e && e->serial == serial) d->carried_.Delete(key);
  }
  std::weak_ptr<Detector> detector;
  Carried key;
  std::uint64_t serial;
};

std::size_t Detector::CarriedHash::operator()(const Carried& c) const noexcept {
  std::uint64_t h = (c.inner ^ 0x9e3779b97f4a7c15ULL) * 0xff51afd7ed558ccdULL;
  h ^= (static_cast<std::uint64_t>(c.local) << 16 | c.server) * 0xc4ceb9fe1a85ec53ULL;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

std::shared_ptr<void> Detector::Carry(FlowPtr flow, std::uint16_t local_port,
                                      std::uint16_t server_port, std::uint64_t inner) {
  if (local_port == 0) return nullptr;
  const Carried key{local_port, server_port, inner};
  const std::uint64_t serial = packet_serial_.fetch_add(1, std::memory_order_relaxed) + 1;
  carried_.Store(key, PacketEntry{std::move(flow), serial});
  return std::make_shared<CarriedRegistration>(weak_from_this(), key, serial);
}

std::optional<FlowPtr> Detector::FindCarried(const constant::Metadata& m) const {
  if (!m.Inner || !m.SrcIP.IsValid()) return std::nullopt;
  auto entry = carried_.Load(Carried{m.SrcPort, m.InPort, *m.Inner});
  if (!entry) return std::nullopt;
  // Only a local socket can have the port of one of ours.
  auto local = IsLocalIp(m.SrcIP);
  if (!local || !(*local || m.SrcIP.Unmap().IsLoopback())) return std::nullopt;
  return entry->flow;
}

std::optional<FlowPtr> Detector::Find(const constant::Metadata& m) const {
  if (!m.SrcIP.IsValid()) return std::nullopt;
  // An inner flow of one of our carriers: the carrier tells its flow.
  if (auto flow = FindCarried(m)) return flow;
  // Our own connection seen from the inbound that accepted it: its source is
  // our local end, and the inbound's own address (or, redirected, the
  // original destination) is our remote end. A client whose port happens to
  // equal one of ours differs in the other end. Only redirected inbounds see
  // an original destination: elsewhere the destination is what the client
  // asked for, and the kernel lets a client's port equal that of one of our
  // streams to that same destination.
  const common::netip::AddrPort src(m.SrcIP.Unmap(), m.SrcPort);
  const bool redirected =
      m.Type == constant::Type::REDIR || m.Type == constant::Type::TPROXY || m.Type == constant::Type::TUN;
  // The register of `OwnDials` holds every entry of its own; another
  // detector's dials are there under its tag, the rest in its own register.
  auto own = OwnDials();
  const Detector* shared = own && own.get() != this ? own.get() : nullptr;
  auto load = [&](const Ends& key) -> std::optional<FlowPtr> {
    if (shared != nullptr) {
      if (auto e = shared->conns_.Load(key); e && e->dialer == id_) return e->flow;
    }
    if (shared == nullptr || kept_.load(std::memory_order_seq_cst) != 0) {
      if (auto e = conns_.Load(key)) return e->flow;
    }
    return std::nullopt;
  };
  if (m.InIP.IsValid()) {
    const common::netip::AddrPort in(m.InIP.Unmap(), m.InPort);
    WaitForConnectsTo(in);
    if (auto flow = load(Ends{src, in})) return flow;
  }
  if (redirected && m.DstIP.IsValid()) {
    const common::netip::AddrPort dst(m.DstIP.Unmap(), m.DstPort);
    WaitForConnectsTo(dst);
    if (auto flow = load(Ends{src, dst})) return flow;
  }
  return std::nullopt;
}

Result<void> Detector::CheckConn(const constant::Metadata& m) const {
  if (Find(m)) return Fail(Refuse(m));
  return {};
}

Result<FlowPtr> Detector::Return(const FlowPtr& from, const constant::Metadata& m, bool* first) {
  auto flow = std::make_shared<Flow>();
  flow->parent = from;
  flow->returns = (from ? from->returns : 0) + 1;
  if (flow->returns <= kMaxReturns) return flow;
  if (first != nullptr) *first = !from || !from->looped.load(std::memory_order_acquire);
  for (Flow* f = from.get(); f != nullptr; f = f->parent.get()) f->looped.store(true, std::memory_order_release);
  return Fail(Refuse(m));
}

Result<FlowPtr> Detector::Arrived(const constant::Metadata& m) const {
  auto from = Find(m);
  if (!from) return FlowPtr();
  return Return(*from, m, nullptr);
}

// A packet socket registered at its bind: forgotten when it closes.
struct Detector::PacketRegistration {
  PacketRegistration(std::weak_ptr<Detector> d, std::uint16_t p, std::uint64_t s)
      : detector(std::move(d)), port(p), serial(s) {}
  ~PacketRegistration() {
    auto d = detector.lock();
    if (!d) return;
    // A port bound again meanwhile keeps its newer entry.
    if (auto e = d->packet_flows_.Load(port); e && e->serial == serial) d->packet_flows_.Delete(port);
  }
  std::weak_ptr<Detector> detector;
  std::uint16_t port;
  std::uint64_t serial;
};

std::shared_ptr<void> Detector::Bound(const context::Context& ctx, const common::netip::AddrPort& local) {
  if (local.Port() == 0) return nullptr;
  const std::uint64_t serial = packet_serial_.fetch_add(1, std::memory_order_relaxed) + 1;
  packet_flows_.Store(local.Port(), PacketEntry{FlowOf(ctx), serial});
  return std::make_shared<PacketRegistration>(weak_from_this(), local.Port(), serial);
}

Result<FlowPtr> Detector::ArrivedPacket(const constant::Metadata& m, bool& first) const {
  first = false;
  if (!m.SrcIP.IsValid()) return FlowPtr();
  // Datagrams inside a stream (UDP over TCP, a multiplex session) come over
  // that stream: one of ours is known by its ends. (A datagram's own source
  // port says nothing of streams: TCP ports are numbered apart.)
  if (m.InsideStream) {
    if (auto from = Find(m)) return Return(*from, m, &first);
    return FlowPtr();
  }
  // An association of one of our carriers: the carrier tells its flow.
  if (auto from = FindCarried(m)) return Return(*from, m, &first);
  // Else the source port is that of one of our packet sockets, seen from a
  // local address: the kernel lets no other local socket send from it.
  auto entry = packet_flows_.Load(m.SrcPort);
  if (!entry) return FlowPtr();
  auto local = IsLocalIp(m.SrcIP);
  if (!local || !(*local || m.SrcIP.Unmap().IsLoopback())) return FlowPtr();
  return Return(entry->flow, m, &first);
}

void Detector::WaitForConnectsTo(const common::netip::AddrPort& to) const {
  const std::uint64_t fingerprint = Fingerprint(to);
  if (!InFlight(fingerprint)) return;
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  {
    std::unique_lock lock(flight_mu_);
    flight_cv_.wait(lock, [&] { return !InFlight(fingerprint); });
  }
  waiting_.fetch_sub(1, std::memory_order_seq_cst);
}

Result<void> Detector::CheckPacketConn(const constant::Metadata& m) const {
  if (!m.SrcIP.IsValid()) return {};
  // A flow carried inside a client's stream (VMess, VLESS, Trojan, a
  // multiplex session, UDP over TCP) has that stream's end as its source, a
  // TCP port, which equals the port of one of our packet connections only by
  // chance (and then refused every datagram of a multiplexed client while
  // that connection lived).
  if (m.InsideStream) return {};
  auto local = IsLocalIp(m.SrcIP);
  if (!local) return Fail(local.error());
  if ((*local || m.SrcIP.Unmap().IsLoopback()) && packet_conns_.Load(m.SrcPort)) return Fail(Refuse(m));
  return {};
}

namespace {
// The key of a flow in a context.
const int kFlowKey = 0;
}  // namespace

std::pair<context::Context, context::CancelFunc> WithFlow(const context::Context& parent, FlowPtr flow) {
  return context::WithValue(parent, &kFlowKey, std::move(flow));
}

std::pair<context::Context, context::CancelFunc> WithFlow(const asio::any_io_executor& executor,
                                                          const context::Context& parent,
                                                          context::Clock::duration timeout, FlowPtr flow) {
  return context::WithTimeoutValue(executor, parent, timeout, &kFlowKey, std::move(flow));
}

FlowPtr FlowOf(const context::Context& ctx) { return std::static_pointer_cast<Flow>(ctx.Value(&kFlowKey)); }


void WatchOwnDials() {
  auto d = NewDetector();
  g_own_dials.Store(d);
  component::dialer::DefaultConnectWatcher.Store(d);
  component::dialer::DefaultPacketWatcher.Store(d);
}

bool DisabledBy(const char* value) { return value != nullptr && common::utils::ParseBool(value).value_or(false); }

DetectorPtr NewDetector() {
  static const bool disabled = DisabledBy(std::getenv("DISABLE_LOOPBACK_DETECTOR"));
  if (disabled) return nullptr;
  return std::make_shared<Detector>();
}

Result<bool> IsLocalIp(const common::netip::Addr& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Errorf("list interface addresses: {}", std::strerror(errno)));
  const auto want = ip.Unmap();
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && want.Is4()) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      found = std::memcmp(&sin->sin_addr, want.data(), 4) == 0;
    } else if (i->ifa_addr->sa_family == AF_INET6 && !want.Is4()) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      found = std::memcmp(&sin6->sin6_addr, want.data(), 16) == 0;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace zentra::component::loopback
