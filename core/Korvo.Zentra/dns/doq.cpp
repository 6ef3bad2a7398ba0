// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// DNS over QUIC (RFC 9250): one QUIC connection per nameserver, shared by
// every query, one bidirectional stream per query. The connection lives on
// the executor that opened it; exchanges from other executors run there
// through the bridge.

#include <mutex>

#include "common/coro/owned.h"
#include "common/coro/semaphore.h"
#include "common/netip/addr.h"
#include "component/ca/ca.h"
#include "dns/client.h"
#include "dns/quic_settings.h"
#include "log/log.h"
#include "tunnel/dns_dialer.h"

namespace zentra::dns {
namespace {

namespace quic = transport::quic;
using common::coro::Owned;

// An answer is at most this long (its 2-byte length says so).
constexpr std::size_t kMaxDoQMessage = 65535;

// Held through a shared pointer by the client and by each exchange in flight, so replacing the
// client's link does not destroy the handle an exchange on it is still using.
struct DoQLink {
  Owned<quic::Connection> conn;
};
using DoQLinkPtr = std::shared_ptr<DoQLink>;

// Closes the connection on its owner (with code 0, or 1 after a failure);
// the bridge lets the connection go there too.
void CloseLink(const DoQLinkPtr& link, std::uint64_t code) {
  // The close is posted before the handle is let go, while there is still a connection to run it
  // on. Its failure is only logged, as no caller waits for it.
  link->conn.Post([code](quic::Connection& c) {
    if (auto r = c.CloseWithError(code, ""); !r) log::Errorln("failed to close the conn: {}", r.error().Text());
  });
  link->conn.Close();
}

// Reads one framed answer: until the length is met or the stream ends.
Task<Result<std::string>> ReadFramed(quic::Stream& s, const std::string& addr) {
  std::string got;
  std::size_t want = 0;
  bool have_length = false;
  std::array<std::byte, 4096> buf;
  // The length may arrive split, so it is decoded only once two bytes are in. A prefix of 0x01
  // 0x2C gives want = 1 * 256 + 44 = 300, and reading goes on until 302 bytes, prefix included,
  // are there.
  while (!have_length || got.size() < want + 2) {
    auto n = co_await s.Read(buf);
    if (!n) {
      // An error is passed on only when nothing was read. After a partial answer the bytes are
      // returned as they are, and Unpacked decides whether they make a whole message.
      if (got.empty()) co_return Fail(Errorf("reading response from {}: {}", addr, n.error()));
      break;  // what came is unpacked below
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (!have_length && got.size() >= 2) {
      want = (static_cast<std::uint8_t>(got[0]) << 8) | static_cast<std::uint8_t>(got[1]);
      have_length = true;
    }
    if (got.size() > kMaxDoQMessage + 2) break;
  }
  // One read may bring bytes beyond the framed message; they are cut off so that the unpacker sees
  // just the announced length.
  if (got.size() > want + 2) got.resize(want + 2);
  co_return got;
}

// A marker that tells "no stream was opened" from failures after that point. It is wrapped in
// front of the real cause, and ExchangeQUIC tests for it with Is() to decide on a fresh
// connection.
const Error kStreamOpenFailed{"quic: no stream"};

// One query on a stream of its own, on the connection's owner.
Task<Result<std::string>> ExchangeOnStream(quic::Connection& c, std::string framed, common::net::Deadline until,
                                           std::string addr) {
  // The strings are taken by value because this coroutine runs on the connection's executor and
  // its frame must own them across suspensions. The connection is only referenced, so it has to
  // outlive the call.
  auto s = co_await c.OpenStream(true, until);
  // The order of the causes matters: the marker is at index 0 and the real error at index 1, where
  // Unpacked picks it up.
  if (!s) co_return Fail(Error::WrapAll(s.error().Text(), {kStreamOpenFailed, s.error()}));
  auto stream = std::move(*s);
  (void)stream->SetDeadline(until);
  auto w = co_await stream->Write(std::as_bytes(std::span(framed)));
  if (!w) co_return Fail(Errorf("failed to write to a QUIC stream: {}", w.error()));
  (void)stream->CloseWrite();
  // The write side was closed first: DoQ marks the end of the query with the stream's FIN, while
  // the read side stays open for the answer.
  co_return co_await ReadFramed(*stream, addr);
}

// mu_ guards link_ and is not held across a co_await; opening_ is what serializes the slow
// dialing. Instances must be owned by a shared_ptr, since ExchangeQUIC calls shared_from_this().
class DoQClient final : public Client, public std::enable_shared_from_this<DoQClient> {
 public:
  DoQClient(std::string addr, tunnel::DNSDialer dialer, bool skip)
      : addr_(std::move(addr)), dialer_(std::move(dialer)), skip_(skip) {}
  ~DoQClient() override { (void)Close(); }

  std::string Address() const override { return addr_; }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) override {
    Msg q = query;
    const std::uint16_t id = q.Hdr.Id;
    // DoQ requires message ID 0 on the wire, as the stream already pairs query and answer. The
    // change is made on a copy, and the caller's ID is put back into the answer.
    q.Hdr.Id = 0;
    // Sampled before the exchange, because only a connection that existed beforehand can have gone
    // stale while idle. A failure on a connection opened by this very call is not retried here.
    const bool had = HasConnection();
    auto answer = co_await ExchangeQUIC(ctx, q);
    // At most two retries, so three attempts in all, and only for errors that IsQUICRetryError
    // accepts. The old link must be dropped before each retry, or GetConnection would hand out the
    // same one again.
    for (int i = 0; i < 2 && had && !answer && IsQUICRetryError(answer.error()); ++i) {
      log::Debugln("re-creating the QUIC connection and retrying due to {}", answer.error());
      CloseConnWithError(answer.error());
      answer = co_await ExchangeQUIC(ctx, q);
    }
    if (!answer) {
      // The failed connection is dropped here too, so the next call starts by opening a new one.
      CloseConnWithError(answer.error());
      co_return Fail(answer.error());
    }
    answer->Hdr.Id = id;
    co_return answer;
  }

  void ResetConnection() override { CloseConnWithError(std::nullopt); }

  Result<void> Close() {
    std::lock_guard lock(mu_);
    if (link_) CloseLink(link_, 0);
    return {};
  }

 private:
  bool HasConnection() {
    std::lock_guard lock(mu_);
    return link_ != nullptr;
  }

  void CloseConnWithError(const std::optional<Error>& err) {
    DoQLinkPtr old;
    {
      std::lock_guard lock(mu_);
      // The move leaves link_ null, so of several callers just one gets the link and closes it.
      // Closing happens after the lock is released.
      old = std::move(link_);
    }
    if (!old) return;
    // After a 0-RTT rejection the settings are reset before the next dial reads them through
    // settings_.Get().
    if (err && err->Is(quic::Err0RTTRejected)) settings_.Reset();
    CloseLink(old, err ? 1 : 0);
  }

  Task<Result<Msg>> ExchangeQUIC(const context::Context& ctx, const Msg& q) {
    auto link = co_await GetConnection(ctx, true);
    if (!link) co_return Fail(link.error());
    auto wire = msg::Pack(q);
    if (!wire) co_return Fail(Errorf("failed to pack DNS message for DoQ: {}", wire.error()));
    std::string framed;
    framed.reserve(wire->size() + 2);
    // The length prefix is big-endian and does not count itself: a 300-byte message is sent as
    // 0x01 0x2C followed by 300 bytes, 302 in all.
    framed.push_back(static_cast<char>(wire->size() >> 8));
    framed.push_back(static_cast<char>(wire->size() & 0xff));
    framed.append(reinterpret_cast<const char*>(wire->data()), wire->size());
    const auto until = ctx.Deadline().value_or(common::net::kNoDeadline);

    auto self = shared_from_this();
    auto first = co_await ExchangeOnOwner(*link, framed, until);
    // Anything but the marker is final at this level, be it an answer or an error from writing or
    // reading.
    if (first || !first.error().Is(kStreamOpenFailed)) co_return Unpacked(first);
    // The connection is dead: one more try on a fresh one.
    auto fresh = co_await GetConnection(ctx, false);
    if (!fresh) co_return Fail(fresh.error());
    auto again = co_await ExchangeOnOwner(*fresh, framed, until);
    co_return Unpacked(again);
  }

  Result<Msg> Unpacked(const Result<std::string>& raw) {
    if (!raw) {
      // Strips the internal marker, so that ExchangeContext sees the real cause and can test it
      // with IsQUICRetryError.
      if (raw.error().Is(kStreamOpenFailed) && raw.error().Causes().size() > 1) return Fail(raw.error().Causes()[1]);
      return Fail(raw.error());
    }
    const std::size_t want =
        raw->size() >= 2 ? ((static_cast<std::uint8_t>((*raw)[0]) << 8) | static_cast<std::uint8_t>((*raw)[1])) : 0;
    // Catches streams that ended early: with a prefix of 300 and only 152 bytes in hand, 152 < 302
    // gives an unexpected EOF instead of a parse of half a message.
    if (raw->size() < 2 || raw->size() < want + 2)
      return Fail(Errorf("unpacking response from {}: {}", addr_, common::net::ErrUnexpectedEOF));
    auto m = msg::Unpack(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw->data()) + 2,
                                                        raw->size() - 2));
    if (!m) return Fail(Errorf("unpacking response from {}: {}", addr_, m.error()));
    return m;
  }

  // One stream's exchange on the connection's owner, through the bridge (in
  // place when this is the owner).
  Task<Result<std::string>> ExchangeOnOwner(const DoQLinkPtr& link, const std::string& framed,
                                            common::net::Deadline until) {
    // Captures copies, since the callable may run on another executor than this coroutine.
    auto exchange = [framed, until, addr = addr_](quic::Connection& c) {
      return ExchangeOnStream(c, framed, until, addr);
    };
    auto call = link->conn.Call(std::move(exchange));
    auto r = co_await std::move(call);
    // A vanished owner is treated like a stream that could not be opened, which makes ExchangeQUIC
    // open a connection on the current executor.
    if (!r && r.error().Is(common::coro::ErrOwnerGone))
      co_return Fail(Error::WrapAll(r.error().Text(), {kStreamOpenFailed, r.error()}));
    co_return r;
  }

  // The stored connection (when `use_stored`), else a new one.
  Task<Result<DoQLinkPtr>> GetConnection(const context::Context& ctx, bool use_stored) {
    {
      std::lock_guard lock(mu_);
      if (link_ && use_stored) co_return link_;
      if (link_ && !use_stored) {
        // The link is closed but stays in link_ until a successful dial replaces it below.
        CloseLink(link_, 0);
      }
    }
    // Dials run one at a time. Each path from here on must reach the Release() below, or later
    // dials would wait forever.
    co_await opening_.Acquire();
    auto made = co_await OpenConnection(ctx);
    if (made) {
      DoQLinkPtr old;
      {
        std::lock_guard lock(mu_);
        old = std::exchange(link_, *made);
      }
      // The replaced link is closed after mu_ is released, with code 0 because this is no failure.
      if (old && old != *made) CloseLink(old, 0);
    }
    opening_.Release();
    co_return made;
  }

  Task<Result<DoQLinkPtr>> OpenConnection(const context::Context& ctx) {
    // This connection carries no data. It is opened to learn the remote address the dialer arrives
    // at for addr_, then closed; the QUIC traffic uses the packet socket made next.
    auto probe = co_await dialer_.DialContext(ctx, "udp", addr_);
    if (!probe) co_return Fail(Errorf("failed to open a QUIC connection: {}", probe.error()));
    const common::net::Addr remote = (*probe)->RemoteAddr();
    (void)(*probe)->Close();
    // Until DialSingle takes it over, this socket is ours, so the error returns in between close
    // it first.
    auto pc = co_await dialer_.ListenPacket(ctx, "udp", remote.String());
    if (!pc) co_return Fail(pc.error());
    auto host = common::netip::SplitHostPort(addr_);
    if (!host) {
      (void)(*pc)->Close();
      co_return Fail(host.error());
    }
    auto base = std::make_shared<component::tls::Config>();
    // The name comes from the configured address, not from the resolved remote, so the certificate
    // is checked against what the user wrote.
    base->server_name = host->first;
    base->insecure_skip_verify = skip_;
    base->next_protos = {"doq"};
    component::ca::Option opt;
    opt.TLSConfig = base;
    auto tls = component::ca::GetTLSConfig(opt);
    if (!tls) {
      (void)(*pc)->Close();
      co_return Fail(tls.error());
    }
    quic::DialOptions o;
    o.remote = remote;
    o.remote.network = "udp";
    o.tls = component::tls::UConfig(**tls);
    o.config = settings_.Get();
    if (auto dl = ctx.Deadline()) o.until = *dl;
    // The dialing coroutine's executor becomes the connection's owner, and later exchanges from
    // elsewhere are run on it.
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await quic::DialSingle(std::move(*pc), std::move(o));
    if (!c) co_return Fail(Errorf("opening quic connection to {}: {}", addr_, c.error()));
    auto link = std::make_shared<DoQLink>();
    link->conn = Owned<quic::Connection>(ex, *c);
    co_return link;
  }

  std::string addr_;
  tunnel::DNSDialer dialer_;
  bool skip_;
  QuicSettings settings_;
  std::mutex mu_;
  DoQLinkPtr link_;
  common::coro::Semaphore opening_{1};
};

}  // namespace

ClientPtr NewDoQClient(const std::string& addr, component::resolver::ResolverPtr r, const Params& params,
                       constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name) {
  auto skip = params.find("skip-cert-verify");
  return std::make_shared<DoQClient>(addr, tunnel::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name),
                                     skip != params.end() && skip->second == "true");
}

}  // namespace zentra::dns
