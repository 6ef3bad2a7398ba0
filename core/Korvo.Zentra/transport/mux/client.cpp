// The multiplexer's client: the session choice and the streams it hands out.
#include <algorithm>
#include <random>
#include <utility>

#include "common/net/contract/forward_conn.h"
#include "common/net/owned_conn.h"
#include "common/net/read_full.h"
#include "log/log.h"
#include "transport/mux/mux.h"
#include "transport/mux/streams.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::mux {

// Opens proxied streams and packet connections over carrier connections that each run one
// multiplexed session. A dial picks a connection with a place for it or sets up a new one, opens a
// stream there and writes a request naming the destination. That work runs on the session's own
// executor, so callers elsewhere go through its owner and get a bridged stream back. The shared
// state is the connection list, under a mutex, and a stream count per connection, raised on choice
// and lowered when opening fails or the returned object is closed or destroyed.
const Error ErrBrutalUnsupported{"TCP Brutal is only supported on Linux"};

struct Client::Conn {
  asio::any_io_executor ex;
  SessionPtr session;  // lives on ex
  common::coro::Owned<Session> owned;
  // Counts places taken, including those of streams still being opened.
  std::atomic<int> streams = 0;
  std::atomic<bool> dead = false;
  bool Alive() const { return !dead && !session->IsClosed(); }
};

namespace {

using ClientConnPtr = std::shared_ptr<Client::Conn>;

// Gives the stream's place in its connection back once.
struct MuxStreamSlot {
  // Takes over a place that is already counted, so it does not raise the count itself.
  explicit MuxStreamSlot(ClientConnPtr c) : conn(std::move(c)) {}
  ~MuxStreamSlot() { Release(); }
  void Release() {
    // A null `conn` means the place was given back or handed on, which keeps a Close followed by
    // the destructor from lowering the count twice.
    if (conn) --conn->streams;
    conn.reset();
  }
  ClientConnPtr conn;
};

class CountedPacketConn final : public net::PacketConn, public net::Wrapper {
 public:
  CountedPacketConn(net::PacketConnPtr inner, ClientConnPtr c) : inner_(std::move(inner)), slot_(std::move(c)) {}
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override { return inner_->ReadFrom(into); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    return inner_->WriteTo(from, to);
  }
  Result<void> Close() override {
    slot_.Release();
    return inner_->Close();
  }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  net::PacketConnPtr inner_;
  MuxStreamSlot slot_;
};

// `shared` stays null when the stream offers no shared reads; NewFarStream then returns the plain
// bridged stream.
struct MuxFarOpened {
  net::ConnPtr conn;
  std::shared_ptr<smux::SharedRead> shared;
};

// On the session's own executor: a stream with its request sent.
Task<Result<net::ConnPtr>> MuxOpenOnOwner(Session& s, std::uint16_t flags, SocksAddr destination) {
  auto raw = co_await s.Open();
  if (!raw) co_return Fail(raw.error());
  // The request goes out before the stream is handed on, so it precedes the caller's data. The
  // peer's answer is not awaited here.
  const auto req = StreamRequest(flags, destination);
  if (auto w = co_await (*raw)->Write(req); !w) {
    (void)(*raw)->Close();
    co_return Fail(w.error());
  }
  co_return NewClientStream(std::move(*raw), flags, std::move(destination));
}

// The same, with what a reader elsewhere may take held bytes from.
Task<Result<MuxFarOpened>> MuxOpenFarOnOwner(Session& s, SocksAddr destination) {
  auto st = co_await MuxOpenOnOwner(s, 0, std::move(destination));
  if (!st) co_return Fail(st.error());
  std::shared_ptr<smux::SharedRead> shared;
  if (auto* r = net::FindCapability<smux::SharedReadable>(st->get())) shared = r->SharedReader();
  co_return MuxFarOpened{std::move(*st), std::move(shared)};
}

Task<Result<net::PacketConnPtr>> MuxOpenPacketOnOwner(Session& s, SocksAddr destination) {
  // The destination is copied here because the packet connection below still needs it.
  auto st = co_await MuxOpenOnOwner(s, kFlagUDP | kFlagAddr, destination);
  if (!st) co_return Fail(st.error());
  co_return NewStreamPacketConn(std::move(*st), true, std::move(destination));
}

// The rate exchange on a stream of its own: our receiving rate out, the
// peer's back.
Task<Result<std::uint64_t>> MuxBrutalExchange(Session& s, std::uint64_t receive_bps) {
  auto st = co_await MuxOpenOnOwner(s, 0, SocksAddr::FromFqdn(std::string(kBrutalHost), 0));
  if (!st) co_return Fail(st.error());
  std::byte rate[8];
  // Most significant byte first: a rate of 1000000 (0x0F4240) becomes 00 00 00 00 00 0F 42 40. The
  // same buffer then receives the peer's rate, which is decoded in that order.
  for (int i = 0; i < 8; ++i) rate[i] = static_cast<std::byte>(receive_bps >> (56 - 8 * i));
  if (auto w = co_await (*st)->Write(rate); !w) co_return Fail(w.error());
  if (auto r = co_await net::ReadFull(**st, rate); !r) co_return Fail(r.error());
  (void)(*st)->Close();
  std::uint64_t peer = 0;
  for (auto b : rate) peer = peer << 8 | static_cast<std::uint8_t>(b);
  co_return peer;
}

// A stream that runs `release_` once, when it is closed or destroyed.
class MuxReleasingStream final : public net::ForwardConn<net::Conn>, public net::HalfCloser {
 public:
  MuxReleasingStream(net::ConnPtr inner, std::move_only_function<void()> release)
      : ForwardConn(std::move(inner)), release_(std::move(release)) {}
  ~MuxReleasingStream() override { Release(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
  Result<void> Close() override {
    Release();
    return inner_->Close();
  }
  Result<void> CloseWrite() override {
    // Without half-close support in the inner stream this does nothing and still reports success.
    if (auto* h = net::FindCapability<net::HalfCloser>(inner_.get())) return h->CloseWrite();
    return {};
  }

 private:
  void Release() {
    // The callback is cleared before it runs, so the destructor after a Close, or a second Close,
    // finds nothing left to run.
    if (auto r = std::exchange(release_, nullptr)) r();
  }
  std::move_only_function<void()> release_;
};

}  // namespace

net::ConnPtr NewReleasingStream(net::ConnPtr inner, std::move_only_function<void()> release) {
  return std::make_unique<MuxReleasingStream>(std::move(inner), std::move(release));
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  // NewConnection calls the dialer without checking it, so an empty one is refused here.
  if (!options.dial) return Fail(Error("mux: no dialer"));
  if (options.max_streams == 0 && options.max_connections == 0 && options.min_streams == 0) options.min_streams = 8;
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

// Dead connections may still be in the list, since they are dropped at the next choice; hence the
// count by Alive rather than the list's size.
std::size_t Client::Live() {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](auto& c) { return c->Alive(); }));
}

void Client::Reset() {
  std::vector<ClientConnPtr> all;
  {
    // The lock covers just the swap; the closing below works on a private list.
    std::lock_guard lock(mu_);
    all.swap(conns_);
  }
  for (auto& c : all) {
    // Set before the close is posted, so Alive turns false at once instead of when the session's
    // executor gets to it.
    c->dead = true;
    c->owned.Post([](Session& s) { s.Close(); });
    c->owned.Close();
  }
}

Task<Result<std::shared_ptr<Client::Conn>>> Client::NewConnection(const context::Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  // The five seconds bound the carrier dial alone; the timeout is cancelled before the hello is
  // written.
  auto [dial_ctx, cancel] = context::WithTimeout(ex, ctx, std::chrono::seconds(5));
  // The carrier is dialed to a fixed marker, not to a caller's destination, because streams name
  // their destinations in their own requests.
  const auto marker = SocksAddr::FromFqdn(std::string(kMarkerHost), kMarkerPort);
  auto carrier = co_await options_.dial(dial_ctx, marker);
  cancel();
  if (!carrier) co_return Fail(carrier.error());
  std::vector<std::byte> pad;
  if (options_.padding) {
    thread_local std::mt19937 rng{std::random_device{}()};
    // Both bounds are inclusive: 256 to 767 random bytes. Without padding, `pad` stays empty.
    pad.resize(std::uniform_int_distribution<std::size_t>(256, 767)(rng));
    for (auto& b : pad) b = static_cast<std::byte>(rng());
  }
  const auto hello = SessionRequest(options_.protocol, options_.padding, pad);
  if (auto w = co_await (*carrier)->Write(hello); !w) {
    (void)(*carrier)->Close();
    co_return Fail(w.error());
  }
  net::ConnPtr conn = std::move(*carrier);
  // Wrapped after the hello was written, so the hello itself does not pass through the padding
  // layer.
  if (options_.padding) conn = NewPaddingConn(std::move(conn));
  auto session = NewSession(ex, std::move(conn), options_.protocol, false);
  if (!session) co_return Fail(session.error());
  auto c = std::make_shared<Conn>();
  c->ex = ex;
  c->session = *session;
  c->owned = common::coro::Owned<Session>(ex, *session);
  ++dialed_;
  if (options_.brutal.enabled) {
    // The session is not in the client's list yet, so a failed exchange closes it and no stream
    // can have been placed on it.
    auto peer = co_await MuxBrutalExchange(**session, options_.brutal.receive_bps);
    if (!peer) {
      (*session)->Close();
      co_return Fail(peer.error());
    }
    // The sending rate would be the lower of ours and what the peer takes;
    // this platform cannot set the congestion control to it.
    log::Debugln("failed to enable TCP Brutal at client: {}", ErrBrutalUnsupported.Text());
  }
  co_return c;
}

namespace {

// The connection a new stream goes to, under the client's choice lock.
ClientConnPtr MuxPickExisting(std::vector<ClientConnPtr>& conns, const ClientOptions& o) {
  // Connections no longer alive are pruned at each choice. Their sessions live on another
  // executor, so the close is posted there.
  std::erase_if(conns, [](auto& c) {
    if (c->Alive()) return false;
    c->owned.Post([](Session& s) { s.Close(); });
    c->owned.Close();
    return true;
  });
  if (conns.empty()) return nullptr;
  // With this option on, the first live connection takes every stream, whatever the limits say.
  if (o.brutal.enabled) return conns.front();
  ClientConnPtr best;
  for (auto& c : conns)
    if (!best || c->streams < best->streams) best = c;
  const int n = best->streams;
  // An idle connection is reused before the limits are looked at.
  if (n == 0) return best;
  // With max_connections 4 and min_streams 8, a least loaded count of 5 is reused, while a count
  // of 8 leads to a new connection until there are 4; from then on the least loaded one is shared.
  // If max_connections is 0, max_streams caps the count instead: with 16, a count of 15 is reused
  // and 16 is not.
  if (o.max_connections > 0) {
    if (static_cast<int>(conns.size()) >= o.max_connections || n < o.min_streams) return best;
  } else if (o.max_streams > 0 && n < o.max_streams) {
    return best;
  }
  // Null tells Choose to dial a new connection.
  return nullptr;
}

}  // namespace

Task<Result<std::shared_ptr<Client::Conn>>> Client::Choose(const context::Context& ctx) {
  ClientConnPtr c;
  // Held across the dial, so callers arriving together wait and can share the new connection
  // instead of each dialing one. Both ways out below must release it.
  co_await choose_.Acquire();
  {
    std::lock_guard lock(mu_);
    c = MuxPickExisting(conns_, options_);
    if (c) ++c->streams;  // the place is taken before the lock goes
  }
  if (!c) {
    // Dialed without `mu_`, a thread mutex that must not stay locked while a coroutine is
    // suspended.
    auto fresh = co_await NewConnection(ctx);
    if (!fresh) {
      choose_.Release();
      co_return Fail(fresh.error());
    }
    c = *fresh;
    // Counted before it enters the list, so it does not appear there as idle.
    ++c->streams;
    std::lock_guard lock(mu_);
    conns_.push_back(c);
  }
  choose_.Release();
  co_return c;
}

Task<Result<net::ConnPtr>> Client::DialContext(const context::Context& ctx, const SocksAddr& destination) {
  // Keeps the client alive while this coroutine is suspended.
  auto self = shared_from_this();
  auto chosen = co_await Choose(ctx);
  if (!chosen) co_return Fail(chosen.error());
  ClientConnPtr c = std::move(*chosen);
  // Adopts the place Choose took; a failure return below gives it back through the destructor.
  MuxStreamSlot slot(c);
  Result<net::ConnPtr> st = Fail(ErrBadStreamRequest);
  // On the session's own executor the stream is used directly, with no bridge.
  if (c->owned.OnOwner()) {
    st = co_await MuxOpenOnOwner(*c->session, 0, destination);
  } else {
    const SocksAddr dest = destination;
    // Temporaries stay out of the co_await expression (g++ 12).
    auto open = [dest](Session& s) { return MuxOpenFarOnOwner(s, dest); };
    auto far = co_await c->owned.Call(std::move(open));
    if (far)
      st = NewFarStream(c->ex, std::move(far->conn), std::move(far->shared));
    else
      st = Fail(far.error());
  }
  if (!st) {
    // One failed stream does not retire the connection; it is marked dead if its session has
    // closed.
    c->dead = c->session->IsClosed();
    co_return Fail(st.error());
  }
  // Clears the pointer without Release, which would lower the count here and again when the stream
  // ends.
  slot.conn.reset();  // the stream holds the place now
  co_return NewReleasingStream(std::move(*st), [c = std::move(c)] { --c->streams; });
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(const context::Context& ctx, const SocksAddr& destination) {
  auto self = shared_from_this();
  auto chosen = co_await Choose(ctx);
  if (!chosen) co_return Fail(chosen.error());
  ClientConnPtr c = std::move(*chosen);
  MuxStreamSlot slot(c);
  Result<net::PacketConnPtr> pc = Fail(ErrBadStreamRequest);
  if (c->owned.OnOwner()) {
    pc = co_await MuxOpenPacketOnOwner(*c->session, destination);
  } else {
    const SocksAddr dest = destination;
    auto open = [dest](Session& s) { return MuxOpenPacketOnOwner(s, dest); };
    auto far = co_await c->owned.Call(std::move(open));
    // The packet connection belongs to the session's executor, so the caller gets a bridge to it.
    if (far) pc = net::PacketConnPtr(net::NewOwnedPacketConn(c->ex, std::move(*far)));
    else pc = Fail(far.error());
  }
  if (!pc) {
    c->dead = c->session->IsClosed();
    co_return Fail(pc.error());
  }
  // As in DialContext, the place passes on uncounted; CountedPacketConn gives it back.
  slot.conn.reset();
  co_return net::PacketConnPtr(std::make_unique<CountedPacketConn>(std::move(*pc), std::move(c)));
}

}  // namespace zentra::transport::mux
