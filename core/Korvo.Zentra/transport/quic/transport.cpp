// The QUIC endpoint on ngtcp2. One transport owns its packet connections and
// a table of connections by connection ID; each connection owns its ngtcp2
// state, its GnuTLS session and its streams. Everything runs on the
// transport's executor: packets are read by one task per socket, written by
// each connection's flush (called after every input and every expiry), and
// sent at once on a system UDP socket, or queued for a sender task on any
// other packet connection.

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "common/net/packet/packet.h"
#include "common/net/socket/udp_conn.h"
#include "log/log.h"
#include "transport/quic/crypto.h"
#include "transport/quic/quic.h"

namespace zentra::transport::quic {

namespace net = common::net;
using net::Clock;
using net::kNoDeadline;

namespace {

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxPacket = 1452;
// Stream bytes a writer may have buffered and not yet acknowledged.
constexpr std::size_t kStreamSendBuffer = 4 << 20;
constexpr std::size_t kSendQueuePackets = 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Packets of one connection taken from one read burst (up to 64 reads, each
// possibly coalesced) before the connection is flushed, rather than only at
// the burst's end. The flush sends the acknowledgement the library owes: its
// controller sizes the window to the round trip it measures, and an ACK
// held behind a whole burst makes that round trip several times the path's,
// so a sender whose window is full waits on it.
constexpr std::size_t kAckBurst = 16;

ngtcp2_tstamp NowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void RandomBytes(std::uint8_t* out, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_NONCE, out, n); }

// A reusable wake-up for tasks waiting on one condition: waiters sleep on a
// timer until their deadline; `Wake` cancels it. Waiters re-check their
// condition after every wake, so a wake before the wait is harmless.
// Several tasks may wait at once (the stream accepts of both kinds, every
// caller of `Done`): they share the timer, which runs to the earliest of
// their deadlines, so a later waiter never cancels an earlier one (two
// waiters cancelling each other in turn would spin).
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : timer_(ex) {}
  // False when `until` passed.
  Task<bool> Wait(Deadline until) {
    if (until != kNoDeadline && Clock::now() >= until) co_return false;
    const auto at = until == kNoDeadline ? Clock::time_point::max() : until;
    if (pending_ == 0 || at < timer_.expiry() || timer_.expiry() <= Clock::now()) timer_.expires_at(at);
    ++pending_;
    auto [ec] = co_await timer_.async_wait(kAwait);
    --pending_;
    co_return !(ec == boost::system::errc::success && until != kNoDeadline && Clock::now() >= until);
  }
  void Wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  int pending_ = 0;
};

bool ToSockaddr(const Addr& a, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, a.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  std::string host = a.host;
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(a.port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// An IPv4 peer seen through a dual-stack socket, as the IPv4 address the
// connection was made with.
void UnmapSource(sockaddr_storage& ss, socklen_t& len) {
  if (ss.ss_family != AF_INET6) return;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = v6->sin6_port;
  std::memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], 4);
  std::memcpy(&ss, &v4, sizeof v4);
  len = sizeof v4;
}

Addr FromSockaddr(const sockaddr* sa, socklen_t len) {
  auto a = net::packet::FromSockaddr(sa, len);
  if (!a) return {};
  a->network = "udp";
  return *a;
}

std::string CidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string CidKey(const ngtcp2_cid& c) { return CidKey(c.data, c.datalen); }

Error CloseError(const CloseInfo& info) {
  std::string text;
  if (info.application) {
    text = fmt::format("{}: application error 0x{:x}{}", info.remote ? "remote" : "local", info.code,
                       info.reason.empty() ? std::string() : ": " + info.reason);
  } else {
    text = fmt::format("{}: transport error 0x{:x}{}", info.remote ? "remote" : "local", info.code,
                       info.reason.empty() ? std::string() : ": " + info.reason);
  }
  return Error::WrapAll(text, {info.application ? ErrApplicationClosed : ErrTransportClosed,
                               Error::WithDetail(text, info)});
}

Error StreamError(std::uint64_t code, bool remote, std::string_view what) {
  std::string text = fmt::format("stream {} with error code {}", what, code);
  return Error::WrapAll(text, {ErrStreamReset, Error::WithDetail(text, StreamCode{code, remote})});
}

std::uint64_t VarintLen(std::uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

}  // namespace

std::optional<CloseInfo> CloseOf(const Error& err) {
  if (const auto* c = err.As<CloseInfo>()) return *c;
  return std::nullopt;
}

// ---- Stores.

struct TokenStore::State {
  std::mutex mu;
  std::size_t servers, per_server;
  std::list<std::pair<std::string, std::deque<std::string>>> lru;  // most recent first
};
TokenStore::TokenStore(std::size_t servers, std::size_t per_server) : st_(std::make_unique<State>()) {
  st_->servers = servers;
  st_->per_server = per_server;
}
TokenStore::~TokenStore() = default;
void TokenStore::Put(const std::string& server, std::string token) {
  std::lock_guard lock(st_->mu);
  auto it = std::find_if(st_->lru.begin(), st_->lru.end(), [&](const auto& e) { return e.first == server; });
  if (it == st_->lru.end()) {
    st_->lru.emplace_front(server, std::deque<std::string>{});
    while (st_->lru.size() > st_->servers) st_->lru.pop_back();
    it = st_->lru.begin();
  } else {
    st_->lru.splice(st_->lru.begin(), st_->lru, it);
  }
  it->second.push_front(std::move(token));
  while (it->second.size() > st_->per_server) it->second.pop_back();
}
std::optional<std::string> TokenStore::Pop(const std::string& server) {
  std::lock_guard lock(st_->mu);
  for (auto it = st_->lru.begin(); it != st_->lru.end(); ++it) {
    if (it->first != server || it->second.empty()) continue;
    std::string t = std::move(it->second.front());
    it->second.pop_front();
    return t;
  }
  return std::nullopt;
}

struct SessionCache::State {
  std::mutex mu;
  std::size_t capacity;
  std::list<std::pair<std::string, Entry>> lru;
};
SessionCache::SessionCache(std::size_t capacity) : st_(std::make_unique<State>()) { st_->capacity = capacity; }
SessionCache::~SessionCache() = default;
void SessionCache::Put(const std::string& key, Entry e) {
  std::lock_guard lock(st_->mu);
  st_->lru.remove_if([&](const auto& x) { return x.first == key; });
  st_->lru.emplace_front(key, std::move(e));
  while (st_->lru.size() > st_->capacity) st_->lru.pop_back();
}
std::optional<SessionCache::Entry> SessionCache::Get(const std::string& key) {
  std::lock_guard lock(st_->mu);
  for (auto& [k, e] : st_->lru)
    if (k == key) return e;
  return std::nullopt;
}

bool GSODisabled() {
  const char* v = std::getenv("NGTCP2_DISABLE_GSO");
  return v != nullptr && std::string_view(v) == "true";
}
bool ECNDisabled() {
  const char* v = std::getenv("NGTCP2_DISABLE_ECN");
  return v != nullptr && std::string_view(v) == "true";
}

// ---- The transport and its connections.

class ConnImpl;

// One packet connection of a transport.
struct Socket {
  PacketConnPtr pc;
  net::socket::UdpConn* udp = nullptr;  // the fast path when it is a system socket
  int family = AF_UNSPEC;              // of the system socket
  Addr local;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  struct Outgoing {
    std::string bytes;
    Addr to;
  };
  std::deque<Outgoing> queue;
  bool sending = false;
  bool closed = false;
  /// Segmentation offload: packets of one flush go out in one send; off
  /// by its switch, for proxied sockets, and after the kernel refused it.
  bool gso = !GSODisabled();
  /// Receive offload: the kernel hands a run of same-size datagrams from one
  /// sender over in one read (loopback passes a segmented send unsplit).
  bool gro = false;
  /// Explicit congestion notification: the codepoint of the packet being
  /// read, and the one outgoing packets carry (the socket's traffic class).
  bool ecn = false;
  std::uint8_t rx_ecn = 0;
  int tx_ecn = 0;
  /// Path MTU probes: the socket sends with "don't fragment" and refuses
  /// what its interface cannot carry, so a probe too large for the path is
  /// lost instead of fragmented. Only system sockets: a wrapped packet
  /// connection adds bytes of its own, and its packets keep the size the
  /// path was opened with.
  bool pmtud = false;
  /// Reads take several datagrams per system call; off once the kernel
  /// refused it, then one datagram per call.
  bool mmsg = true;
};

// The ECN codepoint (the low two bits of the traffic class) of a received
// datagram, from its control messages.
std::uint8_t EcnOf(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS) &&
        c->cmsg_len >= CMSG_LEN(1))
      return *reinterpret_cast<const std::uint8_t*>(CMSG_DATA(c)) & 0x03;
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int tclass = 0;
      std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
      return static_cast<std::uint8_t>(tclass & 0x03);
    }
  }
  return 0;
}

// The segment size of a datagram read with receive offload, 0 for one
// datagram.
std::size_t GroSegmentOf(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      return seg > 0 ? static_cast<std::size_t>(seg) : 0;
    }
  }
  return 0;
}

// A dual-stack socket reaches IPv4 peers by their mapped addresses.
const sockaddr* PeerOf(const Socket& s, const sockaddr* to, socklen_t& tolen, sockaddr_in6& mapped) {
  if (s.family != AF_INET6 || to->sa_family != AF_INET) return to;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(to);
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = v4->sin_port;
  mapped.sin6_addr.s6_addr[10] = 0xff;
  mapped.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&mapped.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  tolen = sizeof mapped;
  return reinterpret_cast<const sockaddr*>(&mapped);
}

class TransportImpl : public std::enable_shared_from_this<TransportImpl> {
 public:
  TransportImpl(asio::any_io_executor ex, bool single_use) : ex_(std::move(ex)), single_use_(single_use), accept_(ex_) {
    RandomBytes(reset_secret_, sizeof reset_secret_);
  }
  ~TransportImpl() { CloseAll(); }

  Socket* AddSocket(PacketConnPtr pc);
  /// False when the packet was neither sent nor queued (the socket is
  /// closed, the send failed, the queue is full).
  bool Send(Socket* s, const std::uint8_t* data, std::size_t n, const sockaddr* to, socklen_t tolen);
  /// `n` bytes of packets of `segment` bytes each (the last may be shorter)
  /// to one peer: one send with segmentation offload where the socket
  /// takes it, else a send per packet.
  void SendSegments(Socket* s, const std::uint8_t* data, std::size_t n, std::size_t segment, const sockaddr* to,
                    socklen_t tolen);
  void Register(const std::string& cid, const std::shared_ptr<ConnImpl>& c) { table_[cid] = c; }
  void Unregister(const std::string& cid) { table_.erase(cid); }
  void Closed(ConnImpl* c);
  void CloseAll();

  Task<Result<ConnectionPtr>> Dial(DialOptions options);
  Result<void> Listen(ServerTLSPtr tls, Config config);
  Task<Result<ConnectionPtr>> Accept();

  asio::any_io_executor ex_;
  bool single_use_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> table_;
  std::vector<std::shared_ptr<ConnImpl>> conns_;  // every live connection
  // Server side.
  crypto::ServerContextPtr server_;
  Config server_config_;
  std::deque<ConnectionPtr> accepted_;
  Waiter accept_;
  StreamHook hook_;
  std::uint8_t reset_secret_[32];

 private:
  Task<void> ReadLoop(std::shared_ptr<TransportImpl> self, Socket* s);
  Task<void> SendLoop(std::shared_ptr<TransportImpl> self, Socket* s);
  void OnPacket(Socket* s, const sockaddr* from, socklen_t fromlen, std::uint8_t* data, std::size_t n,
                std::vector<std::shared_ptr<ConnImpl>>& touched);
  void AcceptInitial(Socket* s, const sockaddr* from, socklen_t fromlen, std::uint8_t* data, std::size_t n,
                     std::vector<std::shared_ptr<ConnImpl>>& touched);
};

// One stream's state, shared by its handle and its connection.
struct StreamState {
  StreamState(const asio::any_io_executor& ex, std::int64_t sid) : id(sid), rwait(ex), wwait(ex) {}
  std::int64_t id;
  bool can_read = true, can_write = true;
  // Receiving.
  std::string rbuf;
  std::size_t rpos = 0;
  bool fin_received = false;
  std::optional<Error> read_error;
  bool read_shut = false;
  // A one-way stream of the peer's, let go by its reader: its stream credit
  // went back to the peer, and the connection forgot it.
  bool credit_returned = false;
  // Sending: chunks from the oldest unacknowledged byte on.
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0, cap = 0;
  };
  std::deque<Chunk> chunks;
  std::uint64_t acked = 0;   // stream offset of chunks.front()
  std::uint64_t written = 0; // stream offset past the last byte buffered
  std::uint64_t sent = 0;    // stream offset handed to ngtcp2
  bool fin_wanted = false, fin_sent = false;
  std::optional<Error> write_error;
  bool queued = false, blocked = false;
  bool closed = false;  // gone from ngtcp2
  bool hook_pending = false;
  Deadline rdl{}, wdl{};
  Waiter rwait, wwait;
};

class ConnImpl final : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<TransportImpl> tr, bool server, Config config)
      : tr_(std::move(tr)), ex_(tr_->ex_), server_(server), config_(std::move(config)), timer_(ex_), gate_timer_(ex_),
        hs_wait_(ex_), open_wait_(ex_), accept_wait_(ex_), dgram_wait_(ex_), done_wait_(ex_), mtu_wait_(ex_) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ConnImpl*>(r->user_data)->conn_; };
    ref_.user_data = this;
  }
  ~ConnImpl() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (server_session_) gnutls_deinit(server_session_);
  }

  Result<void> InitClient(Socket* s, const sockaddr* remote, socklen_t rlen, const DialOptions& o);
  Result<void> InitServer(Socket* s, const sockaddr* remote, socklen_t rlen, const ngtcp2_pkt_hd& hd);

  // Input and output.
  void Receive(Socket* s, const sockaddr* from, socklen_t fromlen, const std::uint8_t* data, std::size_t n);
  void Flush();
  void ArmTimer();
  // The wake set by `ArmTimer` for `expiry` is due.
  void OnTimer(ngtcp2_tstamp expiry);
  void OnExpiry();

  // What users call (through the handle).
  Task<Result<StreamPtr>> Open(bool bidi, bool wait, Deadline until);
  Task<Result<StreamPtr>> AcceptNext(bool bidi, Deadline until);
  Result<void> SendDatagram(std::span<const std::byte> data);
  Task<Result<void>> SendDatagramWhenItFits(std::span<const std::byte> data, Deadline until);
  // Whether a datagram of `n` bytes, too large now, may fit once path MTU
  // discovery raised the packet size.
  bool DatagramMayFitLater(std::size_t n) const;
  Task<Result<std::string>> ReceiveDatagram(Deadline until);
  std::size_t MaxDatagramSize() const;
  Task<Result<void>> WaitHandshake(Deadline until = kNoDeadline);
  /// Fails when the CONNECTION_CLOSE could not be written or sent; the
  /// connection is closed either way.
  Result<void> CloseWith(std::uint64_t code, std::string reason, bool application);
  Task<Error> Done();
  Result<void> MigrateTo(PacketConnPtr pc);

  // Streams.
  Task<Result<std::size_t>> Read(StreamState& s, std::span<std::byte> into);
  Task<Result<std::size_t>> Write(StreamState& s, std::span<const std::byte> from);
  Result<void> ShutWrite(StreamState& s);
  void Cancel(StreamState& s, bool write, std::uint64_t code);
  void Release(StreamState& s);
  void DropUnread(StreamState& s);
  void ReturnUniCredit(StreamState& s);

  StreamPtr MakeHandle(std::shared_ptr<StreamState> st);
  void Terminate(Error err);
  // The connection's own stream hook, asked before the transport's.
  StreamHook hook_;

  // ngtcp2 and GnuTLS callbacks.
  static int OnHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int OnRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* d,
                              std::size_t n, void* ud, void*);
  static int OnAcked(ngtcp2_conn*, std::int64_t sid, std::uint64_t off, std::uint64_t n, void* ud, void*);
  static int OnStreamOpen(ngtcp2_conn*, std::int64_t sid, void* ud);
  static int OnStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*);
  static int OnStreamReset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*);
  static int OnStopSending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*);
  static int OnExtendStreams(ngtcp2_conn*, std::uint64_t, void* ud);
  static int OnExtendStreamData(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*);
  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud);
  static int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int OnDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* d, std::size_t n, void* ud);
  static int OnStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud);
  static int OnNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* ud);
  static int OnEarlyRejected(ngtcp2_conn*, void* ud);
  static void OnRand(std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { RandomBytes(dest, n); }
  static ngtcp2_callbacks Callbacks(bool server);
  static int OnTicket(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*);

  void Settings(ngtcp2_settings& s, ngtcp2_transport_params& p);
  void SetKeepAlive() {
    if (config_.keep_alive_period.count() <= 0) return;
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(config_.keep_alive_period).count()));
  }
  void SetPath(ngtcp2_path& path, Socket* s, const sockaddr* remote, socklen_t rlen);
  void EnqueueSend(StreamState& s);
  std::shared_ptr<StreamState> NewStream(std::int64_t sid);
  void SaveSession();
  gnutls_session_t Session() const {
    return static_cast<gnutls_session_t>(ngtcp2_conn_get_tls_native_handle(conn_));
  }

  std::shared_ptr<TransportImpl> tr_;
  asio::any_io_executor ex_;
  bool server_;
  Config config_;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::unique_ptr<crypto::ClientSession> client_session_;
  gnutls_session_t server_session_ = nullptr;
  component::tls::Config tls_;  // client: the settings; server: the client-certificate check
  std::string cache_key_;
  std::optional<Error> verify_error_;
  Socket* socket_ = nullptr;
  std::vector<std::unique_ptr<Socket>> own_sockets_;  // sockets this connection migrated to
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  Addr remote_;
  std::vector<std::string> cids_;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  // The peer's one-way streams forgotten here that the library still keeps.
  std::size_t ended_peer_streams_ = 0;
  std::deque<std::int64_t> sendq_;
  std::deque<std::shared_ptr<StreamState>> accept_bidi_, accept_uni_;
  std::deque<std::string> dgrams_in_, dgrams_out_;
  asio::steady_timer timer_, gate_timer_;
  // The earliest wake set for the library's expiry, by the timer or posted;
  // and what the timer is set to (0: not set).
  ngtcp2_tstamp armed_ = 0, timer_at_ = 0;
  bool gate_armed_ = false;
  Waiter hs_wait_, open_wait_, accept_wait_, dgram_wait_, done_wait_;
  // Datagram senders waiting for path MTU discovery; the packet size they
  // last saw, and whether one waited in vain.
  Waiter mtu_wait_;
  std::size_t mtu_seen_ = 0;
  bool mtu_gave_up_ = false;
  bool handshake_done_ = false;
  bool early_attempted_ = false, early_rejected_ = false;
  bool stateless_reset_ = false;
  bool flushing_ = false;
  // Packets received since the last flush (see `kAckBurst`).
  std::size_t unflushed_packets_ = 0;
  bool in_library_ = false;
  std::optional<Error> close_error_;
  std::shared_ptr<SendGate> gate_;

  // The engine's own controller in front of ngtcp2's. Acks and losses are
  // rebuilt from byte counts: the drop in ngtcp2's bytes in flight retires
  // the oldest sent records, acknowledged while acknowledged payload
  // (stream ranges, datagrams) covers them, else lost.
  struct CcRecord {
    std::int64_t seq = 0;
    std::int64_t bytes = 0;
    std::int64_t payload = 0;
  };
  void SetController(common::congestion::CongestionControlPtr cc);
  ConnStat Stat() const;
  void CcSettle();
  std::uint64_t LibInFlight() const {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    return st.bytes_in_flight;
  }
  static int OnDatagramAcked(ngtcp2_conn*, std::uint64_t id, void* ud);
  static int OnDatagramLost(ngtcp2_conn*, std::uint64_t id, void* ud);
  common::congestion::CongestionControlPtr cc_;
  common::congestion::RTTStats cc_rtt_;
  std::deque<CcRecord> cc_sent_;
  // Reused by every settlement (no allocation per ACK).
  std::vector<common::congestion::AckedPacketInfo> cc_acked_;
  std::vector<common::congestion::LostPacketInfo> cc_lost_;
  std::int64_t cc_seq_ = 0, cc_in_flight_ = 0, cc_acked_payload_ = 0, cc_lost_payload_ = 0;
  std::uint8_t buf_[kMaxPacket * 2];
  bool accepted_handed_ = false;
  // The packets of one flush to one peer, gathered for one send. Packets
  // are written in place at the batch's end (`BatchTail`), so no byte is
  // copied between the library and the socket.
  static constexpr std::size_t kMaxBatchBytes = 60000;
  std::uint8_t* BatchTail();
  /// `alone`: the packet leaves by itself (a path MTU probe, larger than
  /// the path has carried: in a segmented send the kernel would refuse the
  /// whole send and segmentation with it).
  void Batch(Socket* out, std::size_t n, const sockaddr* to, socklen_t tolen, std::uint8_t ecn, bool alone);
  void SendBatch();
  std::unique_ptr<std::uint8_t[]> batch_{new std::uint8_t[kMaxBatchBytes + kMaxPacket]};
  std::size_t batch_len_ = 0;
  Socket* batch_sock_ = nullptr;
  sockaddr_storage batch_to_{};
  socklen_t batch_tolen_ = 0;
  std::size_t batch_seg_ = 0;
  std::uint8_t batch_ecn_ = 0;
};

// ---- The handles users hold.

class StreamHandle final : public Stream {
 public:
  StreamHandle(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~StreamHandle() override { (void)Close(); }
  std::int64_t StreamID() const override { return s_->id; }
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return c_->Read(*s_, into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return c_->Write(*s_, from); }
  Result<void> CloseWrite() override { return c_->ShutWrite(*s_); }
  Result<void> Close() override {
    if (closed_) return Fail(net::ErrClosed);
    closed_ = true;
    c_->Release(*s_);
    return {};
  }
  /// Forgets the stream without touching it (another handle takes over).
  void Detach() { closed_ = true; }
  void CancelWrite(std::uint64_t code) override { c_->Cancel(*s_, true, code); }
  void CancelRead(std::uint64_t code) override { c_->Cancel(*s_, false, code); }
  std::size_t Unacked() const override { return static_cast<std::size_t>(s_->written - s_->acked); }
  ConnStat ConnectionStat() const override { return c_->Stat(); }
  Addr LocalAddr() const override { return c_->socket_ ? c_->socket_->local : Addr{}; }
  Addr RemoteAddr() const override { return c_->remote_; }
  Result<void> SetDeadline(Deadline at) override {
    (void)SetReadDeadline(at);
    return SetWriteDeadline(at);
  }
  Result<void> SetReadDeadline(Deadline at) override {
    s_->rdl = at;
    s_->rwait.Wake();
    return {};
  }
  Result<void> SetWriteDeadline(Deadline at) override {
    s_->wdl = at;
    s_->wwait.Wake();
    return {};
  }

 private:
  std::shared_ptr<ConnImpl> c_;
  std::shared_ptr<StreamState> s_;
  bool closed_ = false;
};

class ConnHandle final : public Connection {
 public:
  explicit ConnHandle(std::shared_ptr<ConnImpl> c) : c_(std::move(c)) {}
  ~ConnHandle() override {
    if (!c_->close_error_) c_->CloseWith(0, "", true);
  }
  Task<Result<StreamPtr>> OpenStream(bool wait, Deadline until) override { return c_->Open(true, wait, until); }
  Task<Result<StreamPtr>> OpenUniStream(bool wait, Deadline until) override { return c_->Open(false, wait, until); }
  Task<Result<StreamPtr>> AcceptStream(Deadline until) override { return c_->AcceptNext(true, until); }
  Task<Result<StreamPtr>> AcceptUniStream(Deadline until) override { return c_->AcceptNext(false, until); }
  Result<void> SendDatagram(std::span<const std::byte> data) override { return c_->SendDatagram(data); }
  Task<Result<void>> SendDatagramWhenItFits(std::span<const std::byte> data, Deadline until) override {
    return c_->SendDatagramWhenItFits(data, until);
  }
  Task<Result<std::string>> ReceiveDatagram(Deadline until) override { return c_->ReceiveDatagram(until); }
  std::size_t MaxDatagramSize() const override { return c_->MaxDatagramSize(); }
  Task<Result<void>> HandshakeComplete() override { return c_->WaitHandshake(); }
  bool HandshakeDone() const override { return c_->handshake_done_; }
  Result<void> CloseWithError(std::uint64_t code, std::string reason) override {
    return c_->CloseWith(code, std::move(reason), true);
  }
  std::optional<Error> CloseError() const override { return c_->close_error_; }
  Task<Error> Done() override { return c_->Done(); }
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                           std::size_t size) const override {
    if (!c_->handshake_done_) return Fail(Error("tls: ExportKeyingMaterial is unavailable before the handshake"));
    std::string out(size, '\0');
    int rv = gnutls_prf_rfc5705(c_->Session(), label.size(), label.data(), context.size(), context.data(), size,
                                out.data());
    if (rv < 0) return Fail(Errorf("tls: exporter: {}", gnutls_strerror(rv)));
    return out;
  }
  std::string NegotiatedProtocol() const override {
    if (!c_->conn_) return {};
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(c_->Session(), &p) != 0) return {};
    return std::string(reinterpret_cast<const char*>(p.data), p.size);
  }
  std::string ServerName() const override {
    if (!c_->server_ || !c_->conn_) return {};
    char name[256];
    std::size_t len = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(c_->Session(), name, &len, &type, 0) != 0) return {};
    return std::string(name, strnlen(name, len));
  }
  bool Used0RTT() const override {
    if (!c_->conn_ || !c_->handshake_done_) return false;
    return (gnutls_session_get_flags(c_->Session()) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
  }
  ConnStat Stat() const override { return c_->Stat(); }
  Addr LocalAddr() const override { return c_->socket_ ? c_->socket_->local : Addr{}; }
  Addr RemoteAddr() const override { return c_->remote_; }
  component::tls::RawCerts PeerCertificates() const override {
    return c_->conn_ ? crypto::PeerChain(c_->Session()) : component::tls::RawCerts{};
  }
  Result<void> MigrateTo(PacketConnPtr pc) override { return c_->MigrateTo(std::move(pc)); }
  void SetSendGate(std::shared_ptr<SendGate> gate) override { c_->gate_ = std::move(gate); }
  void SetCongestionControl(common::congestion::CongestionControlPtr cc) override { c_->SetController(std::move(cc)); }
  void SetStreamHook(StreamHook hook) override { c_->hook_ = std::move(hook); }

 private:
  std::shared_ptr<ConnImpl> c_;
};

StreamPtr ConnImpl::MakeHandle(std::shared_ptr<StreamState> st) {
  return std::make_unique<StreamHandle>(shared_from_this(), std::move(st));
}

// ---- Set-up.

void ConnImpl::Settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = NowTs();
  switch (config_.congestion) {
    case CongestionAlgo::kReno: s.cc_algo = NGTCP2_CC_ALGO_RENO; break;
    case CongestionAlgo::kCubic: s.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case CongestionAlgo::kBbr: s.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case CongestionAlgo::kBbr2: s.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
  }
  s.max_tx_udp_payload_size = kMaxPacket;
  s.no_pmtud = config_.disable_path_mtu_discovery ? 1 : 0;
  s.max_window = config_.max_connection_receive_window;
  s.max_stream_window = config_.max_stream_receive_window;
  s.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.handshake_idle_timeout).count());
  s.rand_ctx.native_handle = nullptr;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = config_.initial_stream_receive_window;
  p.initial_max_stream_data_bidi_remote = config_.initial_stream_receive_window;
  p.initial_max_stream_data_uni = config_.initial_stream_receive_window;
  p.initial_max_data = config_.initial_connection_receive_window;
  p.initial_max_streams_bidi = config_.max_incoming_streams;
  p.initial_max_streams_uni = config_.max_incoming_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.max_idle_timeout).count());
  p.max_udp_payload_size = 1500;
  p.max_ack_delay = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.max_ack_delay).count());
  p.active_connection_id_limit = 4;
  p.disable_active_migration = config_.disable_active_migration ? 1 : 0;
  if (config_.enable_datagrams) p.max_datagram_frame_size = config_.max_datagram_frame_size;
}

void ConnImpl::SetPath(ngtcp2_path& path, Socket* s, const sockaddr* remote, socklen_t rlen) {
  std::memcpy(&remote_sa_, remote, rlen);
  remote_len_ = rlen;
  remote_ = FromSockaddr(remote, rlen);
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&s->local_sa);
  path.local.addrlen = s->local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path.remote.addrlen = remote_len_;
  path.user_data = s;
}

ngtcp2_callbacks ConnImpl::Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_new_token = &ConnImpl::OnNewToken;
    cb.early_data_rejected = &ConnImpl::OnEarlyRejected;
    cb.recv_stateless_reset = &ConnImpl::OnStatelessReset;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &ConnImpl::OnRand;
  cb.get_new_connection_id = &ConnImpl::OnNewCid;
  cb.remove_connection_id = &ConnImpl::OnRemoveCid;
  cb.handshake_completed = &ConnImpl::OnHandshakeCompleted;
  cb.recv_stream_data = &ConnImpl::OnRecvStreamData;
  cb.acked_stream_data_offset = &ConnImpl::OnAcked;
  cb.stream_open = &ConnImpl::OnStreamOpen;
  cb.stream_close = &ConnImpl::OnStreamClose;
  cb.stream_reset = &ConnImpl::OnStreamReset;
  cb.stream_stop_sending = &ConnImpl::OnStopSending;
  cb.extend_max_local_streams_bidi = &ConnImpl::OnExtendStreams;
  cb.extend_max_local_streams_uni = &ConnImpl::OnExtendStreams;
  cb.extend_max_stream_data = &ConnImpl::OnExtendStreamData;
  cb.recv_datagram = &ConnImpl::OnDatagram;
  cb.ack_datagram = &ConnImpl::OnDatagramAcked;
  cb.lost_datagram = &ConnImpl::OnDatagramLost;
  return cb;
}

Result<void> ConnImpl::InitClient(Socket* s, const sockaddr* remote, socklen_t rlen, const DialOptions& o) {
  socket_ = s;
  tls_ = o.tls;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  RandomBytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  RandomBytes(scid.data, scid.datalen);
  ngtcp2_path path{};
  SetPath(path, s, remote, rlen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Settings(settings, params);
  cache_key_ = tls_.server_name + "|" + o.remote.String();
  std::optional<std::string> token;
  if (config_.token_store) token = config_.token_store->Pop(tls_.server_name.empty() ? o.remote.String() : tls_.server_name);
  if (token) {
    settings.token.base = reinterpret_cast<std::uint8_t*>(token->data());
    settings.token.len = token->size();
  }
  auto cb = Callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0)
    return Fail(Errorf("quic: creating the connection: {}", ngtcp2_strerror(rv)));
  std::optional<SessionCache::Entry> resumed;
  if (config_.session_cache && !tls_.session_tickets_disabled) resumed = config_.session_cache->Get(cache_key_);
  auto cs = crypto::NewClientSession(tls_, &ref_, resumed ? &resumed->ticket : nullptr, !config_.disable_sni);
  if (!cs) return Fail(cs.error());
  client_session_ = std::move(*cs);
  gnutls_handshake_set_hook_function(client_session_->session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                     &ConnImpl::OnTicket);
  ngtcp2_conn_set_tls_native_handle(conn_, client_session_->session);
  if (resumed && !resumed->transport_params.empty()) {
    ngtcp2_transport_params early;
    if (ngtcp2_decode_transport_params(&early, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                       reinterpret_cast<const std::uint8_t*>(resumed->transport_params.data()),
                                       resumed->transport_params.size()) == 0) {
      ngtcp2_conn_set_early_remote_transport_params(conn_, &early);
      early_attempted_ = true;
    }
  }
  SetKeepAlive();
  cids_.push_back(CidKey(scid));
  return {};
}

Result<void> ConnImpl::InitServer(Socket* s, const sockaddr* remote, socklen_t rlen, const ngtcp2_pkt_hd& hd) {
  socket_ = s;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  RandomBytes(scid.data, scid.datalen);
  ngtcp2_path path{};
  SetPath(path, s, remote, rlen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Settings(settings, params);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, tr_->reset_secret_,
                                               sizeof tr_->reset_secret_, &scid);
  auto cb = Callbacks(true);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                      this);
      rv != 0)
    return Fail(Errorf("quic: creating the connection: {}", ngtcp2_strerror(rv)));
  auto sess = tr_->server_->NewSession(&ref_);
  if (!sess) return Fail(sess.error());
  server_session_ = *sess;
  ngtcp2_conn_set_tls_native_handle(conn_, server_session_);
  const auto& st = tr_->server_->Settings();
  tls_.client_auth = st.client_auth;
  tls_.root_cas = st.client_cas;
  tls_.verify_peer_certificate = st.verify_peer_certificate;
  SetKeepAlive();
  cids_.push_back(CidKey(scid));
  cids_.push_back(CidKey(hd.dcid));
  return {};
}

// ---- Callbacks.

int ConnImpl::OnTicket(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  static_cast<ConnImpl*>(ref->user_data)->SaveSession();
  return 0;
}

void ConnImpl::SaveSession() {
  if (!config_.session_cache || !conn_) return;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(Session(), &data) != 0) return;
  SessionCache::Entry e;
  e.ticket.assign(reinterpret_cast<const char*>(data.data), data.size);
  gnutls_free(data.data);
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (params == nullptr) return;
  std::uint8_t tp[512];
  auto n = ngtcp2_encode_transport_params(tp, sizeof tp, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, params);
  if (n > 0) e.transport_params.assign(reinterpret_cast<const char*>(tp), static_cast<std::size_t>(n));
  config_.session_cache->Put(cache_key_, std::move(e));
}

int ConnImpl::OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<ConnImpl*>(ud);
  c->handshake_done_ = true;
  // GnuTLS tells whether the server took our early data only now.
  if (!c->server_ && c->early_attempted_ && !(gnutls_session_get_flags(c->Session()) & GNUTLS_SFLAGS_EARLY_DATA)) {
    if (ngtcp2_conn_early_data_rejected(c->conn_) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->hs_wait_.Wake();
  c->open_wait_.Wake();
  return 0;
}

std::shared_ptr<StreamState> ConnImpl::NewStream(std::int64_t sid) {
  auto st = std::make_shared<StreamState>(ex_, sid);
  const bool local = ngtcp2_conn_is_local_stream(conn_, sid) != 0;
  if (!ngtcp2_is_bidi_stream(sid)) {
    st->can_read = !local;
    st->can_write = local;
  }
  streams_[sid] = st;
  return st;
}

int ConnImpl::OnStreamOpen(ngtcp2_conn*, std::int64_t sid, void* ud) {
  auto* c = static_cast<ConnImpl*>(ud);
  auto st = c->NewStream(sid);
  if (ngtcp2_is_bidi_stream(sid)) {
    if (c->hook_ || c->tr_->hook_) {
      st->hook_pending = true;
    } else {
      c->accept_bidi_.push_back(st);
    }
  } else {
    c->accept_uni_.push_back(st);
  }
  c->accept_wait_.Wake();
  return 0;
}

int ConnImpl::OnRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                               const std::uint8_t* d, std::size_t n, void* ud, void*) {
  auto* c = static_cast<ConnImpl*>(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) {
    // A stream let go and forgotten (see `ReturnUniCredit`).
    ngtcp2_conn_extend_max_offset(c->conn_, n);
    return 0;
  }
  auto& s = *it->second;
  if (s.read_shut) {
    // Nobody reads: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(c->conn_, sid, n);
    ngtcp2_conn_extend_max_offset(c->conn_, n);
    return 0;
  }
  if (s.rpos > 0 && s.rpos == s.rbuf.size()) {
    s.rbuf.clear();
    s.rpos = 0;
  }
  s.rbuf.append(reinterpret_cast<const char*>(d), n);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  s.rwait.Wake();
  if (s.hook_pending && (n > 0 || s.fin_received)) {
    s.hook_pending = false;
    auto self = it->second;
    StreamPtr handle = c->MakeHandle(self);
    const auto view = std::as_bytes(std::span(self->rbuf.data() + self->rpos, self->rbuf.size() - self->rpos));
    const StreamHook& hook = c->hook_ ? c->hook_ : c->tr_->hook_;
    if (!hook(view, handle) && handle) {
      // Not taken: it waits for the accepting task, and this handle goes
      // without closing the stream.
      static_cast<StreamHandle*>(handle.get())->Detach();
      handle.reset();
      c->accept_bidi_.push_back(self);
      c->accept_wait_.Wake();
    }
  }
  return 0;
}

int ConnImpl::OnAcked(ngtcp2_conn*, std::int64_t sid, std::uint64_t off, std::uint64_t n, void* ud, void*) {
  auto* c = static_cast<ConnImpl*>(ud);
  if (c->cc_) c->cc_acked_payload_ += static_cast<std::int64_t>(n);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) return 0;
  auto& s = *it->second;
  const std::uint64_t upto = off + n;
  while (!s.chunks.empty() && s.acked + s.chunks.front().size <= upto && s.acked + s.chunks.front().size <= s.sent) {
    // A chunk still being filled stays (its room is used by later writes).
    if (s.chunks.size() == 1 && s.chunks.front().size < s.chunks.front().cap && !s.fin_wanted) break;
    s.acked += s.chunks.front().size;
    s.chunks.pop_front();
  }
  s.wwait.Wake();
  return 0;
}

int ConnImpl::OnStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = static_cast<ConnImpl*>(ud);
  auto it = c->streams_.find(sid);
  if (it == c->streams_.end()) {
    // A peer's one-way stream let go earlier (see `ReturnUniCredit`), gone
    // from the library at last.
    if (!ngtcp2_is_bidi_stream(sid) && ngtcp2_conn_is_local_stream(c->conn_, sid) == 0 && c->ended_peer_streams_ > 0)
      --c->ended_peer_streams_;
    return 0;
  }
  auto st = it->second;
  st->closed = true;
  if (!st->fin_received && !st->read_error && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
    st->read_error = StreamError(code, true, "reset");
  if (!st->fin_sent && !st->write_error) st->write_error = StreamError(code, true, "closed");
  st->chunks.clear();
  st->acked = st->written;
  st->rwait.Wake();
  st->wwait.Wake();
  c->streams_.erase(it);
  if (ngtcp2_conn_is_local_stream(c->conn_, sid) == 0) {
    if (ngtcp2_is_bidi_stream(sid))
      ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
    else if (!st->credit_returned)
      ngtcp2_conn_extend_max_streams_uni(c->conn_, 1);
  }
  return 0;
}

int ConnImpl::OnStreamReset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = static_cast<ConnImpl*>(ud);
  if (auto it = c->streams_.find(sid); it != c->streams_.end()) {
    auto& s = *it->second;
    if (!s.read_error) s.read_error = StreamError(code, true, "reset");
    s.rwait.Wake();
  }
  return 0;
}

int ConnImpl::OnStopSending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = static_cast<ConnImpl*>(ud);
  if (auto it = c->streams_.find(sid); it != c->streams_.end()) {
    auto& s = *it->second;
    if (!s.write_error) s.write_error = StreamError(code, true, "stopped");
    s.wwait.Wake();
  }
  return 0;
}

int ConnImpl::OnExtendStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
  static_cast<ConnImpl*>(ud)->open_wait_.Wake();
  return 0;
}

int ConnImpl::OnExtendStreamData(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void*) {
  auto* c = static_cast<ConnImpl*>(ud);
  if (auto it = c->streams_.find(sid); it != c->streams_.end() && it->second->blocked) {
    it->second->blocked = false;
    c->EnqueueSend(*it->second);
  }
  return 0;
}

int ConnImpl::OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  auto* c = static_cast<ConnImpl*>(ud);
  cid->datalen = len;
  RandomBytes(cid->data, len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->tr_->reset_secret_, sizeof c->tr_->reset_secret_, cid) !=
      0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  std::string key = CidKey(*cid);
  c->cids_.push_back(key);
  c->tr_->Register(key, c->shared_from_this());
  return 0;
}

int ConnImpl::OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = static_cast<ConnImpl*>(ud);
  std::string key = CidKey(*cid);
  std::erase(c->cids_, key);
  c->tr_->Unregister(key);
  return 0;
}

int ConnImpl::OnDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* d, std::size_t n, void* ud) {
  auto* c = static_cast<ConnImpl*>(ud);
  if (c->dgrams_in_.size() >= c->config_.datagram_queue) return 0;  // the reader is behind: dropped
  c->dgrams_in_.emplace_back(reinterpret_cast<const char*>(d), n);
  c->dgram_wait_.Wake();
  return 0;
}

int ConnImpl::OnStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  static_cast<ConnImpl*>(ud)->stateless_reset_ = true;
  return 0;
}

int ConnImpl::OnNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* ud) {
  auto* c = static_cast<ConnImpl*>(ud);
  if (c->config_.token_store)
    c->config_.token_store->Put(c->tls_.server_name.empty() ? c->remote_.String() : c->tls_.server_name,
                                std::string(reinterpret_cast<const char*>(token->base), token->len));
  return 0;
}

int ConnImpl::OnEarlyRejected(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<ConnImpl*>(ud);
  if (!c->early_attempted_) return 0;
  c->early_rejected_ = true;
  // ngtcp2 forgets the streams opened early; their users learn why.
  for (auto& [sid, st] : c->streams_) {
    st->read_error = Err0RTTRejected;
    st->write_error = Err0RTTRejected;
    st->closed = true;
    st->rwait.Wake();
    st->wwait.Wake();
  }
  c->streams_.clear();
  c->sendq_.clear();
  return 0;
}

}  // namespace zentra::transport::quic

namespace zentra::transport::quic::crypto {

namespace {
ConnImpl* ConnOfSession(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return static_cast<ConnImpl*>(ref->user_data);
}
int RunVerify(gnutls_session_t s, bool client) {
  ConnImpl* c = ConnOfSession(s);
  if (auto err = VerifyPeer(s, c->tls_, client)) {
    c->verify_error_ = *err;
    return -1;
  }
  return 0;
}
}  // namespace

int VerifyHookClient(gnutls_session_t session) { return RunVerify(session, true); }
int VerifyHookServer(gnutls_session_t session) { return RunVerify(session, false); }

}  // namespace zentra::transport::quic::crypto

namespace zentra::transport::quic {

// ---- Input, output, time.

// A datagram's id is its size, so that its ack or loss can be weighed.
int ConnImpl::OnDatagramAcked(ngtcp2_conn*, std::uint64_t id, void* ud) {
  auto* c = static_cast<ConnImpl*>(ud);
  if (c->cc_) c->cc_acked_payload_ += static_cast<std::int64_t>(id);
  return 0;
}
int ConnImpl::OnDatagramLost(ngtcp2_conn*, std::uint64_t id, void* ud) {
  auto* c = static_cast<ConnImpl*>(ud);
  if (c->cc_) c->cc_lost_payload_ += static_cast<std::int64_t>(id);
  return 0;
}

ConnStat ConnImpl::Stat() const {
  ConnStat out;
  if (!conn_) return out;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  out.latest_rtt = std::chrono::nanoseconds(st.latest_rtt);
  out.min_rtt = std::chrono::nanoseconds(st.min_rtt);
  out.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  out.rttvar = std::chrono::nanoseconds(st.rttvar);
  out.cwnd = st.cwnd;
  out.bytes_in_flight = st.bytes_in_flight;
  out.delivery_rate_sec = st.delivery_rate_sec;
  out.max_udp_payload_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  if (const auto* tp = ngtcp2_conn_get_remote_transport_params(conn_))
    out.peer_max_datagram_frame_size = tp->max_datagram_frame_size;
  if (cc_) out.controller_window = cc_->GetCongestionWindow();
  out.streams = streams_.size();
  out.ended_peer_streams = ended_peer_streams_;
  return out;
}

void ConnImpl::SetController(common::congestion::CongestionControlPtr cc) {
  cc_ = std::move(cc);
  cc_sent_.clear();
  cc_in_flight_ = cc_acked_payload_ = cc_lost_payload_ = 0;
  if (!cc_) return;
  cc_->SetRTTStatsProvider(&cc_rtt_);
  // A size path MTU discovery found; below it the path is at QUIC's floor,
  // and the controller keeps the packet size it was made with (a controller
  // never takes a smaller one).
  const std::size_t path = conn_ ? ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) : 0;
  if (path > NGTCP2_MAX_UDP_PAYLOAD_SIZE) cc_->SetMaxDatagramSize(static_cast<std::int64_t>(path));
}

void ConnImpl::CcSettle() {
  if (!cc_ || !conn_) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  cc_rtt_.Set(static_cast<std::int64_t>(st.latest_rtt), st.first_rtt_sample_ts == UINT64_MAX ? 0 : static_cast<std::int64_t>(st.smoothed_rtt),
              st.first_rtt_sample_ts == UINT64_MAX ? 0 : static_cast<std::int64_t>(st.min_rtt));
  const auto lib = static_cast<std::int64_t>(st.bytes_in_flight);
  if (cc_in_flight_ <= lib) return;
  const std::int64_t prior = cc_in_flight_;
  std::int64_t drop = cc_in_flight_ - lib;
  const auto now = static_cast<std::int64_t>(NowTs());
  auto& acked = cc_acked_;
  auto& lost = cc_lost_;
  acked.clear();
  lost.clear();
  while (drop > 0 && !cc_sent_.empty()) {
    const CcRecord r = cc_sent_.front();
    cc_sent_.pop_front();
    drop -= r.bytes;
    cc_in_flight_ -= r.bytes;
    bool is_lost = false;
    if (r.payload > 0) {
      if (cc_lost_payload_ >= r.payload) {
        cc_lost_payload_ -= r.payload;
        is_lost = true;
      } else if (cc_acked_payload_ > 0) {
        cc_acked_payload_ -= std::min(cc_acked_payload_, r.payload);
      } else {
        is_lost = true;
      }
    }
    if (is_lost)
      lost.push_back({r.seq, r.bytes});
    else
      acked.push_back({r.seq, r.bytes, now});
  }
  if (cc_sent_.empty()) cc_acked_payload_ = cc_lost_payload_ = 0;
  cc_->MaybeExitSlowStart();
  for (const auto& l : lost) cc_->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
  for (const auto& a : acked) cc_->OnPacketAcked(a.packet_number, a.bytes_acked, prior, now);
  cc_->OnCongestionEventEx(prior, now, acked, lost);
}

void ConnImpl::Receive(Socket* s, const sockaddr* from, socklen_t fromlen, const std::uint8_t* data, std::size_t n) {
  if (close_error_) return;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&s->local_sa);
  path.local.addrlen = s->local_len;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from));
  path.remote.addrlen = fromlen;
  path.user_data = s;
  ngtcp2_pkt_info pi{};
  pi.ecn = s != nullptr ? s->rx_ecn : 0;
  ++unflushed_packets_;
  in_library_ = true;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, NowTs());
  in_library_ = false;
  if (rv == 0) {
    CcSettle();
    // An acknowledged probe may have raised the packet size.
    if (const std::size_t mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_); mtu != mtu_seen_) {
      mtu_seen_ = mtu;
      mtu_wait_.Wake();
    }
    // The peer's address may have moved (a migrating client).
    const ngtcp2_path* cur = ngtcp2_conn_get_path(conn_);
    if (cur->user_data != nullptr) socket_ = static_cast<Socket*>(cur->user_data);
    if (cur->remote.addrlen != remote_len_ || std::memcmp(cur->remote.addr, &remote_sa_, remote_len_) != 0) {
      std::memcpy(&remote_sa_, cur->remote.addr, cur->remote.addrlen);
      remote_len_ = cur->remote.addrlen;
      remote_ = FromSockaddr(reinterpret_cast<const sockaddr*>(&remote_sa_), remote_len_);
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    if (stateless_reset_) {
      Terminate(ErrStatelessReset);
      return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    CloseInfo info;
    info.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.code = cc.error_code;
    if (cc.reason) info.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    info.remote = true;
    Terminate(CloseError(info));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    Terminate(Error("quic: connection dropped"));
    return;
  }
  // A failure of ours (or of the peer's handshake): close with a transport error.
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto w = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf_, sizeof buf_, &cc, NowTs());
  if (w > 0 && socket_) tr_->Send(socket_, buf_, static_cast<std::size_t>(w), reinterpret_cast<sockaddr*>(&remote_sa_),
                                  remote_len_);
  Error why = verify_error_ ? *verify_error_
                            : (rv == NGTCP2_ERR_CRYPTO
                                   ? Errorf("tls: handshake failed: {}", gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(
                                                                       ngtcp2_conn_get_tls_alert(conn_))) ?: "alert")
                                   : Errorf("quic: {}", ngtcp2_strerror(rv)));
  CloseInfo info;
  info.code = cc.error_code;
  info.reason = why.Text();
  Terminate(Error::WrapAll(why.Text(), {why, ErrTransportClosed, Error::WithDetail(why.Text(), info)}));
}

void ConnImpl::EnqueueSend(StreamState& s) {
  if (s.queued || s.closed) return;
  s.queued = true;
  sendq_.push_back(s.id);
}

void ConnImpl::Flush() {
  // Never from inside ngtcp2 (its callbacks): the caller flushes afterwards.
  if (close_error_ || !conn_ || flushing_ || in_library_) return;
  flushing_ = true;
  unflushed_packets_ = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = NowTs();
  const std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // The library writes its path MTU probes only into room of its full
  // packet size; other packets it keeps to the path's size by itself.
  const std::size_t room =
      socket_ != nullptr && socket_->pmtud ? ngtcp2_conn_get_max_tx_udp_payload_size(conn_) : max_payload;
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // The library's send quantum follows its own controller; the engine's
  // controller, when installed, paces by itself, so a flush then fills a
  // whole send batch (the library's window still bounds it).
  const std::size_t max_packets =
      cc_ ? kMaxBatchBytes / std::max<std::size_t>(max_payload, 1)
          : std::clamp<std::size_t>(quantum / std::max<std::size_t>(max_payload, 1), 1, 64);
  std::size_t packets = 0;
  int fatal = 0;
  std::int64_t cc_payload = 0;  // new data in the packet being built
  while (packets < max_packets) {
    if (gate_) {
      const auto next = gate_->NextSend(max_payload);
      if (next > Clock::now()) {
        if (!gate_armed_) {
          gate_armed_ = true;
          gate_timer_.expires_at(next);
          gate_timer_.async_wait([w = weak_from_this()](boost::system::error_code) {
            if (auto c = w.lock()) {
              c->gate_armed_ = false;
              c->Flush();
            }
          });
        }
        break;
      }
    }
    // The engine's controller holds back new data only: refused, only
    // packets without new data (ACKs, flow control, retransmissions) go.
    bool cc_hold = false;
    if (cc_) {
      const auto now = static_cast<std::int64_t>(ts);
      const bool window = cc_->CanSend(cc_in_flight_);
      cc_hold = !window || !cc_->HasPacingBudget(now);
      if (cc_hold && window && !gate_armed_) {
        auto at = cc_->TimeUntilSend(cc_in_flight_);
        if (at <= now) at = now + 1'000'000;
        gate_armed_ = true;
        gate_timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(at)));
        gate_timer_.async_wait([w = weak_from_this()](boost::system::error_code) {
          if (auto c = w.lock()) {
            c->gate_armed_ = false;
            c->Flush();
          }
        });
      }
    }
    const std::uint64_t lib_before = cc_ ? LibInFlight() : 0;
    ngtcp2_ssize nwrite = 0;
    // A datagram the path no longer carries (it shrank) is dropped, not kept
    // at the head of the queue.
    while (!dgrams_out_.empty() && dgrams_out_.front().size() > MaxDatagramSize()) dgrams_out_.pop_front();
    if (!dgrams_out_.empty() && !cc_hold) {
      int accepted = 0;
      // An empty datagram is sent as no vector: ngtcp2 takes no empty ones.
      ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(dgrams_out_.front().data()), dgrams_out_.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, BatchTail(), room, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgrams_out_.front().size(), &v, v.len ? 1 : 0, ts);
      if (accepted) {
        cc_payload += static_cast<std::int64_t>(dgrams_out_.front().size());
        dgrams_out_.pop_front();
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        dgrams_out_.pop_front();
        continue;
      }
    } else {
      std::int64_t sid = -1;
      ngtcp2_vec vec[16];
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::shared_ptr<StreamState> st;
      while (!sendq_.empty() && !cc_hold) {
        auto it = streams_.find(sendq_.front());
        if (it == streams_.end()) {
          sendq_.pop_front();
          continue;
        }
        st = it->second;
        if (st->sent == st->written && (!st->fin_wanted || st->fin_sent)) {
          st->queued = false;
          sendq_.pop_front();
          st = nullptr;
          continue;
        }
        break;
      }
      if (st) {
        sid = st->id;
        std::uint64_t off = st->acked;
        for (auto& ch : st->chunks) {
          const std::uint64_t end = off + ch.size;
          if (end > st->sent && nvec < 16) {
            const std::size_t skip = st->sent > off ? static_cast<std::size_t>(st->sent - off) : 0;
            vec[nvec++] = ngtcp2_vec{ch.data.get() + skip, ch.size - skip};
          }
          off = end;
        }
        if (st->fin_wanted && nvec < 16) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, BatchTail(), room, &ndatalen, flags, sid, vec, nvec,
                                         ts);
      if (st && ndatalen >= 0) {
        cc_payload += ndatalen;
        st->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->written) st->fin_sent = true;
      }
      auto rotate = [&] {
        if (st && sendq_.size() > 1 && sendq_.front() == st->id) {
          sendq_.pop_front();
          sendq_.push_back(st->id);
        }
      };
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        st->blocked = nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED;
        st->queued = false;
        sendq_.pop_front();
        continue;
      }
      // Streams take turns, one packet each.
      rotate();
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    }
    if (nwrite < 0) {
      fatal = static_cast<int>(nwrite);
      break;
    }
    if (nwrite == 0) break;
    Socket* out = ps.path.user_data ? static_cast<Socket*>(ps.path.user_data) : socket_;
    Batch(out, static_cast<std::size_t>(nwrite), reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
          ps.path.remote.addrlen, pi.ecn, static_cast<std::size_t>(nwrite) > max_payload);
    if (gate_) gate_->OnSent(static_cast<std::size_t>(nwrite));
    if (cc_) {
      // What ngtcp2 counts in flight for this packet; ACK-only packets add nothing.
      const std::uint64_t lib_after = LibInFlight();
      const auto grew = static_cast<std::int64_t>(lib_after > lib_before ? lib_after - lib_before : 0);
      const auto now = static_cast<std::int64_t>(ts);
      const std::int64_t seq = cc_seq_++;
      cc_->OnPacketSent(now, cc_in_flight_, seq, grew > 0 ? grew : nwrite, grew > 0);
      if (grew > 0) {
        cc_sent_.push_back({seq, grew, cc_payload});
        cc_in_flight_ += grew;
      }
      cc_payload = 0;
    }
    ++packets;
  }
  SendBatch();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  flushing_ = false;
  if (fatal != 0) {
    Terminate(Errorf("quic: writing packets: {}", ngtcp2_strerror(fatal)));
    return;
  }
  if (packets == max_packets) {
    // More may be ready: continue after other work had its turn.
    asio::post(ex_, [w = weak_from_this()] {
      if (auto c = w.lock()) c->Flush();
    });
  }
  ArmTimer();
}

std::uint8_t* ConnImpl::BatchTail() {
  // Room for one more packet of any size; a full batch goes first.
  if (batch_len_ > kMaxBatchBytes) SendBatch();
  return batch_.get() + batch_len_;
}

void ConnImpl::Batch(Socket* out, std::size_t n, const sockaddr* to, socklen_t tolen, std::uint8_t ecn, bool alone) {
  // A batch holds packets of one size to one peer; a shorter one ends it.
  // The packet is already at the batch's end.
  const bool joins = !alone && batch_len_ > 0 && out == batch_sock_ && tolen == batch_tolen_ &&
                     std::memcmp(to, &batch_to_, tolen) == 0 && n <= batch_seg_ &&
                     batch_len_ + n <= kMaxBatchBytes && batch_len_ % batch_seg_ == 0 && ecn == batch_ecn_;
  if (!joins) {
    if (batch_len_ > 0) {
      // The gathered packets leave alone; the new one starts the next batch.
      const std::size_t at = batch_len_;
      SendBatch();
      std::memmove(batch_.get(), batch_.get() + at, n);
    }
    batch_sock_ = out;
    std::memcpy(&batch_to_, to, tolen);
    batch_tolen_ = tolen;
    batch_seg_ = n;
    batch_ecn_ = ecn;
  }
  batch_len_ += n;
  if (alone || out == nullptr || !out->gso) SendBatch();
}

void ConnImpl::SendBatch() {
  if (batch_len_ == 0) return;
  if (batch_sock_ != nullptr && batch_sock_->ecn && batch_sock_->udp != nullptr && batch_ecn_ != batch_sock_->tx_ecn) {
    const int fd = batch_sock_->udp->NativeHandle();
    const int tos = batch_ecn_;
    (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    if (batch_sock_->family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    batch_sock_->tx_ecn = batch_ecn_;
  }
  const std::size_t n = std::exchange(batch_len_, 0);
  tr_->SendSegments(batch_sock_, batch_.get(), n, batch_seg_, reinterpret_cast<sockaddr*>(&batch_to_), batch_tolen_);
}

void ConnImpl::ArmTimer() {
  if (close_error_ || !conn_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // The library's expiry moves after nearly every packet; re-arming each
  // time costs a system call. A wake already set stays unless the new
  // expiry is well before it (a little late is harmless: acknowledgements
  // flush the connection meanwhile); when it comes early it looks again.
  constexpr ngtcp2_tstamp kTimerSlack = 200'000;
  if (expiry == UINT64_MAX || (armed_ != 0 && armed_ <= expiry + kTimerSlack)) return;
  // An expiry that is due, or nearly (the library's pacing after a burst, an
  // acknowledgement it owes now), runs as posted work, after what is queued:
  // programming the system timer for it costs more than the wait, and the
  // thread stays awake for the packets that follow. The timer keeps what it
  // is set to for the expiries after it.
  constexpr ngtcp2_tstamp kPostWithin = 50'000;
  if (expiry <= NowTs() + kPostWithin) {
    armed_ = expiry;
    asio::post(ex_, [w = weak_from_this(), expiry] {
      if (auto c = w.lock()) c->OnTimer(expiry);
    });
    return;
  }
  if (timer_at_ != 0 && timer_at_ <= expiry + kTimerSlack) {
    armed_ = timer_at_;
    return;
  }
  armed_ = timer_at_ = expiry;
  timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([w = weak_from_this(), expiry](boost::system::error_code ec) {
    if (ec) return;  // set again, or the connection ended
    auto c = w.lock();
    if (!c) return;
    if (c->timer_at_ == expiry) c->timer_at_ = 0;
    c->OnTimer(expiry);
  });
}

void ConnImpl::OnTimer(ngtcp2_tstamp expiry) {
  if (armed_ != expiry) return;  // a later arming took over
  armed_ = 0;
  if (close_error_ || !conn_) return;
  if (NowTs() < ngtcp2_conn_get_expiry(conn_)) {
    ArmTimer();
    return;
  }
  OnExpiry();
}

void ConnImpl::OnExpiry() {
  if (close_error_) return;
  in_library_ = true;
  const int rv = ngtcp2_conn_handle_expiry(conn_, NowTs());
  in_library_ = false;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Terminate(ErrIdleTimeout);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Terminate(ErrHandshakeTimeout);
    return;
  }
  if (rv != 0) {
    Terminate(Errorf("quic: {}", ngtcp2_strerror(rv)));
    return;
  }
  CcSettle();
  Flush();
}

void ConnImpl::Terminate(Error err) {
  if (close_error_) return;
  close_error_ = err;
  timer_.cancel();
  gate_timer_.cancel();
  for (auto& [sid, st] : streams_) {
    if (!st->read_error) st->read_error = err;
    if (!st->write_error) st->write_error = err;
    st->closed = true;
    st->rwait.Wake();
    st->wwait.Wake();
  }
  streams_.clear();
  sendq_.clear();
  for (auto& q : {&accept_bidi_, &accept_uni_})
    for (auto& st : *q) {
      st->read_error = err;
      st->write_error = err;
      st->closed = true;
    }
  hs_wait_.Wake();
  open_wait_.Wake();
  accept_wait_.Wake();
  dgram_wait_.Wake();
  done_wait_.Wake();
  mtu_wait_.Wake();
  // Leave the table after the current call stack (we may be inside a
  // dispatch that holds us by the table's entry).
  asio::post(ex_, [self = shared_from_this()] { self->tr_->Closed(self.get()); });
}

Result<void> ConnImpl::CloseWith(std::uint64_t code, std::string reason, bool application) {
  if (close_error_ || !conn_) return {};
  Result<void> out;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    if (application)
      ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                          reason.size());
    else
      ngtcp2_connection_close_error_set_transport_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto w = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf_, sizeof buf_, &cc, NowTs());
    if (w < 0) {
      out = Fail(Errorf("quic: writing CONNECTION_CLOSE: {}", ngtcp2_strerror(static_cast<int>(w))));
    } else if (w > 0) {
      Socket* via = ps.path.user_data ? static_cast<Socket*>(ps.path.user_data) : socket_;
      if (!tr_->Send(via, buf_, static_cast<std::size_t>(w), reinterpret_cast<const sockaddr*>(ps.path.remote.addr),
                     ps.path.remote.addrlen))
        out = Fail(Error("quic: sending CONNECTION_CLOSE failed"));
    }
  }
  CloseInfo info;
  info.application = application;
  info.code = code;
  info.reason = std::move(reason);
  Terminate(CloseError(info));
  return out;
}

// ---- What users call.

Task<Result<void>> ConnImpl::WaitHandshake(Deadline until) {
  auto self = shared_from_this();
  while (!handshake_done_ && !close_error_) {
    if (!co_await hs_wait_.Wait(until) && !handshake_done_ && !close_error_) {
      // The caller's time is up: the attempt goes, with a close for a
      // server that is only slow.
      (void)CloseWith(NGTCP2_NO_ERROR, "", false);
      co_return Fail(net::ErrDeadlineExceeded);
    }
  }
  if (close_error_ && !handshake_done_) co_return Fail(*close_error_);
  co_return Result<void>{};
}

Task<Error> ConnImpl::Done() {
  auto self = shared_from_this();
  while (!close_error_) co_await done_wait_.Wait(kNoDeadline);
  co_return *close_error_;
}

Task<Result<StreamPtr>> ConnImpl::Open(bool bidi, bool wait, Deadline until) {
  auto self = shared_from_this();
  for (;;) {
    if (close_error_) co_return Fail(*close_error_);
    if (early_rejected_ && !handshake_done_) co_return Fail(Err0RTTRejected);
    std::int64_t sid = -1;
    const int rv =
        bidi ? ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &sid, nullptr);
    if (rv == 0) co_return MakeHandle(NewStream(sid));
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Fail(Errorf("quic: opening a stream: {}", ngtcp2_strerror(rv)));
    if (!wait) co_return Fail(ErrStreamLimit);
    if (!co_await open_wait_.Wait(until)) co_return Fail(net::ErrDeadlineExceeded);
  }
}

Task<Result<StreamPtr>> ConnImpl::AcceptNext(bool bidi, Deadline until) {
  auto self = shared_from_this();
  auto& q = bidi ? accept_bidi_ : accept_uni_;
  for (;;) {
    if (!q.empty()) {
      auto st = q.front();
      q.pop_front();
      co_return MakeHandle(std::move(st));
    }
    if (close_error_) co_return Fail(*close_error_);
    if (!co_await accept_wait_.Wait(until)) co_return Fail(net::ErrDeadlineExceeded);
  }
}

std::size_t ConnImpl::MaxDatagramSize() const {
  if (!conn_ || !config_.enable_datagrams) return 0;
  const ngtcp2_transport_params* tp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (tp == nullptr || tp->max_datagram_frame_size == 0) return 0;
  const ngtcp2_transport_params& p = *tp;
  // A frame is its type, a length and the payload; a short-header packet adds
  // its first byte, the peer's connection ID, up to 4 bytes of packet number
  // and the 16-byte tag.
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  const std::size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t overhead = 1 + dcid->datalen + 4 + 16;
  std::size_t by_packet = packet > overhead + 3 ? packet - overhead - 3 : 0;
  std::size_t by_frame = static_cast<std::size_t>(p.max_datagram_frame_size);
  by_frame = by_frame > 1 + VarintLen(by_frame) ? by_frame - 1 - VarintLen(by_frame) : 0;
  return std::min(by_packet, by_frame);
}

Result<void> ConnImpl::SendDatagram(std::span<const std::byte> data) {
  if (close_error_) return Fail(*close_error_);
  if (!config_.enable_datagrams) return Fail(ErrDatagramsUnsupported);
  const std::size_t limit = MaxDatagramSize();
  if (limit == 0 && handshake_done_) return Fail(ErrDatagramsUnsupported);
  if (data.size() > limit && (handshake_done_ || limit > 0)) {
    std::string text = fmt::format("datagram too large: {} bytes, at most {}", data.size(), limit);
    return Fail(Error::WrapAll(text, {ErrDatagramTooLarge, Error::WithDetail(text, DatagramLimit{limit})}));
  }
  // A sender far ahead of the network loses datagrams, as the network would.
  if (dgrams_out_.size() >= config_.datagram_queue) return {};
  dgrams_out_.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
  Flush();
  return {};
}

bool ConnImpl::DatagramMayFitLater(std::size_t n) const {
  if (mtu_gave_up_ || config_.disable_path_mtu_discovery || !conn_ || close_error_) return false;
  const ngtcp2_transport_params* tp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (tp == nullptr) return false;
  // The frame the peer takes, and the largest packet discovery may reach
  // (with the overhead `MaxDatagramSize` counts).
  const std::size_t frame = static_cast<std::size_t>(tp->max_datagram_frame_size);
  const std::size_t most = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 3;
  return n + 1 + VarintLen(frame) <= frame && n + overhead <= most &&
         ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) < most;
}

Task<Result<void>> ConnImpl::SendDatagramWhenItFits(std::span<const std::byte> data, Deadline until) {
  auto self = shared_from_this();
  for (;;) {
    auto sent = SendDatagram(data);
    if (sent || !sent.error().Is(ErrDatagramTooLarge) || !DatagramMayFitLater(data.size())) co_return sent;
    if (!co_await mtu_wait_.Wait(until)) {
      sent = SendDatagram(data);
      // The path did not grow in time: later datagrams do not wait for it.
      if (!sent && sent.error().Is(ErrDatagramTooLarge)) mtu_gave_up_ = true;
      co_return sent;
    }
  }
}

Task<Result<std::string>> ConnImpl::ReceiveDatagram(Deadline until) {
  auto self = shared_from_this();
  for (;;) {
    if (!dgrams_in_.empty()) {
      std::string d = std::move(dgrams_in_.front());
      dgrams_in_.pop_front();
      co_return d;
    }
    if (close_error_) co_return Fail(*close_error_);
    if (!co_await dgram_wait_.Wait(until)) co_return Fail(net::ErrDeadlineExceeded);
  }
}

Result<void> ConnImpl::MigrateTo(PacketConnPtr pc) {
  if (server_) return Fail(Error("quic: only a client moves"));
  if (close_error_) return Fail(*close_error_);
  if (!handshake_done_) return Fail(Error("quic: cannot move before the handshake completed"));
  Socket* s = tr_->AddSocket(std::move(pc));
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&s->local_sa);
  path.local.addrlen = s->local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path.remote.addrlen = remote_len_;
  path.user_data = s;
  if (int rv = ngtcp2_conn_initiate_immediate_migration(conn_, &path, NowTs()); rv != 0)
    return Fail(Errorf("quic: moving the connection: {}", ngtcp2_strerror(rv)));
  socket_ = s;
  Flush();
  return {};
}

// ---- Streams.

Task<Result<std::size_t>> ConnImpl::Read(StreamState& s, std::span<std::byte> into) {
  auto self = shared_from_this();
  if (!s.can_read) co_return Fail(Error("quic: the stream is send-only"));
  for (;;) {
    if (s.read_shut) co_return Fail(net::ErrClosed);
    if (s.rpos < s.rbuf.size()) {
      const std::size_t n = std::min(into.size(), s.rbuf.size() - s.rpos);
      std::memcpy(into.data(), s.rbuf.data() + s.rpos, n);
      s.rpos += n;
      if (s.rpos == s.rbuf.size()) {
        s.rbuf.clear();
        s.rpos = 0;
      }
      if (conn_ && !close_error_ && !s.closed) {
        ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        Flush();
      } else if (conn_ && !close_error_) {
        ngtcp2_conn_extend_max_offset(conn_, n);
      }
      co_return n;
    }
    if (s.read_error) co_return Fail(*s.read_error);
    if (s.fin_received) co_return Fail(net::ErrEof);
    if (s.rdl != kNoDeadline && Clock::now() >= s.rdl) co_return Fail(net::ErrDeadlineExceeded);
    (void)co_await s.rwait.Wait(s.rdl);
  }
}

Task<Result<std::size_t>> ConnImpl::Write(StreamState& s, std::span<const std::byte> from) {
  auto self = shared_from_this();
  if (!s.can_write) co_return Fail(Error("quic: the stream is receive-only"));
  std::size_t done = 0;
  while (done < from.size()) {
    if (s.write_error) co_return Fail(*s.write_error);
    if (s.fin_wanted) co_return Fail(net::ErrClosed);
    if (s.wdl != kNoDeadline && Clock::now() >= s.wdl) co_return Fail(net::ErrDeadlineExceeded);
    const std::size_t buffered = static_cast<std::size_t>(s.written - s.acked);
    if (buffered >= kStreamSendBuffer) {
      (void)co_await s.wwait.Wait(s.wdl);
      continue;
    }
    std::size_t room = kStreamSendBuffer - buffered;
    std::size_t n = std::min(room, from.size() - done);
    // Fill the last chunk while it has room; bytes already in it never move.
    if (s.chunks.empty() || s.chunks.back().size == s.chunks.back().cap) {
      StreamState::Chunk ch;
      ch.cap = std::max(kChunk, std::min<std::size_t>(n, 1 << 20));
      ch.data.reset(new std::uint8_t[ch.cap]);
      s.chunks.push_back(std::move(ch));
    }
    auto& tail = s.chunks.back();
    n = std::min(n, tail.cap - tail.size);
    std::memcpy(tail.data.get() + tail.size, from.data() + done, n);
    tail.size += n;
    s.written += n;
    done += n;
    EnqueueSend(s);
  }
  Flush();
  co_return done;
}

Result<void> ConnImpl::ShutWrite(StreamState& s) {
  if (!s.can_write) return Fail(Error("quic: the stream is receive-only"));
  if (s.write_error) return Fail(*s.write_error);
  if (s.fin_wanted) return {};
  s.fin_wanted = true;
  EnqueueSend(s);
  Flush();
  return {};
}

void ConnImpl::Cancel(StreamState& s, bool write, std::uint64_t code) {
  if (close_error_ || s.closed || !conn_) return;
  if (write) {
    if (!s.can_write || s.fin_sent) return;
    s.write_error = StreamError(code, false, "canceled");
    s.fin_wanted = true;
    ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
    s.wwait.Wake();
  } else {
    if (!s.can_read || s.read_shut) return;
    s.read_shut = true;
    if (!s.fin_received) ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
    DropUnread(s);
    ReturnUniCredit(s);
    s.rwait.Wake();
  }
  Flush();
}

void ConnImpl::DropUnread(StreamState& s) {
  // What arrived and nobody will read gives its credit back: the connection's
  // window is shared, so bytes left behind by a stream that ended (FIN or
  // reset) would otherwise shrink it for every other stream for good.
  const std::size_t unread = s.rbuf.size() - s.rpos;
  s.rbuf.clear();
  s.rpos = 0;
  if (unread == 0 || !conn_ || close_error_) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, unread);
  ngtcp2_conn_extend_max_offset(conn_, unread);
}

void ConnImpl::Release(StreamState& s) {
  // Our side is done: FIN what was written; stop whatever still comes.
  if (s.can_write && !s.fin_wanted && !s.write_error && !close_error_) {
    s.fin_wanted = true;
    EnqueueSend(s);
  }
  if (s.can_read && !s.fin_received && !s.read_error) Cancel(s, false, 0);
  DropUnread(s);
  s.read_shut = true;
  ReturnUniCredit(s);
  Flush();
}

void ConnImpl::ReturnUniCredit(StreamState& s) {
  // The library reports a peer's one-way stream closed only once the peer
  // has reset it: one read to its FIN, or whose FIN comes after our reader
  // stopped it (a peer with nothing left to send does not reset), stays open
  // there for the connection's life, and so would its credit and our state.
  // So once our reader lets go of it, whether or not its end has come, the
  // credit for another goes back and the connection forgets it; what the
  // peer still sends on it only gives the connection's window back.
  if (s.can_write || !s.can_read || s.credit_returned || s.closed || !conn_ || close_error_) return;
  s.credit_returned = true;
  ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  ++ended_peer_streams_;
  streams_.erase(s.id);
}

// ---- The transport.

Socket* TransportImpl::AddSocket(PacketConnPtr pc) {
  auto s = std::make_unique<Socket>();
  s->udp = dynamic_cast<net::socket::UdpConn*>(pc.get());
  if (s->udp == nullptr) s->gso = false;
  if (s->udp != nullptr && !ECNDisabled()) {
    // The received codepoint comes with each datagram; a dual-stack socket
    // reports IPv4 senders' through the IPv4 option.
    const int on = 1, fd = s->udp->NativeHandle();
    const bool v4 = ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on) == 0;
    const bool v6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on) == 0;
    s->ecn = v4 || v6;
  }
  if (s->udp != nullptr && s->gso) {
    // Offload both ways rides on the same switch.
    const int on = 1;
    s->gro = ::setsockopt(s->udp->NativeHandle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  if (s->udp != nullptr) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(s->udp->NativeHandle(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) s->family = ss.ss_family;
    // A dual-stack socket sends IPv4 packets under the IPv4 option.
    const int fd = s->udp->NativeHandle(), v4 = IP_PMTUDISC_PROBE, v6 = IPV6_PMTUDISC_PROBE;
    const bool ok4 = ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4) == 0;
    const bool ok6 = s->family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6) == 0;
    s->pmtud = ok4 && (s->family != AF_INET6 || ok6);
  }
  s->local = pc->LocalAddr();
  if (!ToSockaddr(s->local, s->local_sa, s->local_len)) {
    // A packet connection without a system address (a proxied one): any
    // stable address serves as our end of the path.
    Addr placeholder{"udp", "0.0.0.0", static_cast<std::uint16_t>(sockets_.size() + 1)};
    ToSockaddr(placeholder, s->local_sa, s->local_len);
  }
  s->pc = std::move(pc);
  Socket* raw = s.get();
  sockets_.push_back(std::move(s));
  asio::co_spawn(ex_, ReadLoop(shared_from_this(), raw), asio::detached);
  return raw;
}

bool TransportImpl::Send(Socket* s, const std::uint8_t* data, std::size_t n, const sockaddr* to, socklen_t tolen) {
  if (s == nullptr || s->closed) return false;
  sockaddr_in6 mapped{};
  to = PeerOf(*s, to, tolen, mapped);
  if (s->udp != nullptr && s->queue.empty()) {
    const int fd = s->udp->NativeHandle();
    if (fd < 0) return false;  // the socket was closed under us
    for (;;) {
      ssize_t w = ::sendto(fd, data, n, MSG_DONTWAIT, to, tolen);
      if (w >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;  // a send error is a lost packet to QUIC
    }
  }
  if (s->queue.size() >= kSendQueuePackets) return false;
  s->queue.push_back({std::string(reinterpret_cast<const char*>(data), n), FromSockaddr(to, tolen)});
  if (!s->sending) {
    s->sending = true;
    asio::co_spawn(ex_, SendLoop(shared_from_this(), s), asio::detached);
  }
  return true;
}

void TransportImpl::SendSegments(Socket* s, const std::uint8_t* data, std::size_t n, std::size_t segment,
                                 const sockaddr* to, socklen_t tolen) {
  if (s == nullptr || s->closed || segment == 0) return;
  if (n > segment && s->gso && s->udp != nullptr && s->queue.empty()) {
    const int fd = s->udp->NativeHandle();
    if (fd >= 0) {
      sockaddr_in6 mapped{};
      socklen_t peer_len = tolen;
      const sockaddr* peer = PeerOf(*s, to, peer_len, mapped);
      iovec iov{const_cast<std::uint8_t*>(data), n};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msghdr msg{};
      msg.msg_name = const_cast<sockaddr*>(peer);
      msg.msg_namelen = peer_len;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      for (;;) {
        if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return;
        if (errno == EINTR) continue;
        if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
          s->gso = false;  // the kernel or the device takes no segmentation offload
          break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // queued one by one below
        return;  // a send error is lost packets to QUIC
      }
    }
  }
  for (std::size_t off = 0; off < n; off += segment) Send(s, data + off, std::min(segment, n - off), to, tolen);
}

Task<void> TransportImpl::SendLoop(std::shared_ptr<TransportImpl> /*keep*/, Socket* s) {
  while (!s->queue.empty()) {
    auto out = std::move(s->queue.front());
    s->queue.pop_front();
    (void)co_await s->pc->WriteTo(std::as_bytes(std::span(out.bytes)), out.to);
  }
  s->sending = false;
  if (s->closed && s->pc) (void)s->pc->Close();
}

namespace {

// The datagrams one system call reads: each into a slot large enough for a
// coalesced read. The slots are left uninitialised, so only the pages the
// kernel writes are ever backed.
constexpr int kReadBatch = 16;
constexpr std::size_t kReadSlot = 65536;
struct ReadBatch {
  std::unique_ptr<std::uint8_t[]> data{new std::uint8_t[kReadBatch * kReadSlot]};
  mmsghdr msgs[kReadBatch];
  iovec iov[kReadBatch];
  sockaddr_storage from[kReadBatch];
  alignas(cmsghdr) char control[kReadBatch][128];
  std::uint8_t* Slot(int i) { return data.get() + static_cast<std::size_t>(i) * kReadSlot; }
  // Resets the headers the last call changed.
  void Prepare(bool cmsgs) {
    for (int i = 0; i < kReadBatch; ++i) {
      iov[i] = iovec{Slot(i), kReadSlot};
      msghdr& m = msgs[i].msg_hdr;
      m = msghdr{};
      m.msg_name = &from[i];
      m.msg_namelen = sizeof from[i];
      m.msg_iov = &iov[i];
      m.msg_iovlen = 1;
      m.msg_control = cmsgs ? control[i] : nullptr;
      m.msg_controllen = cmsgs ? sizeof control[i] : 0;
      msgs[i].msg_len = 0;
    }
  }
};

}  // namespace

Task<void> TransportImpl::ReadLoop(std::shared_ptr<TransportImpl> /*keep*/, Socket* s) {
  std::vector<std::shared_ptr<ConnImpl>> touched;
  std::vector<std::uint8_t> buf(65536);
  std::unique_ptr<ReadBatch> batch;
  // One datagram as read into `data`: its codepoint and, for a coalesced
  // read, each segment as a datagram of its own.
  auto deliver = [&](msghdr& msg, std::uint8_t* data, std::size_t total) {
    auto& from = *static_cast<sockaddr_storage*>(msg.msg_name);
    socklen_t fromlen = msg.msg_namelen;
    s->rx_ecn = s->ecn ? EcnOf(msg) : 0;
    UnmapSource(from, fromlen);
    const std::size_t seg = s->gro ? GroSegmentOf(msg) : 0;
    if (seg == 0 || seg >= total) {
      OnPacket(s, reinterpret_cast<sockaddr*>(&from), fromlen, data, total, touched);
      return;
    }
    for (std::size_t off = 0; off < total && !s->closed; off += seg)
      OnPacket(s, reinterpret_cast<sockaddr*>(&from), fromlen, data + off, std::min(seg, total - off), touched);
  };
  while (!s->closed) {
    touched.clear();
    if (s->udp != nullptr) {
      auto ready = co_await s->udp->WaitReadable();
      if (!ready || s->closed) break;
      const int fd = s->udp->NativeHandle();
      if (fd < 0) break;
      const bool cmsgs = s->ecn || s->gro;
      // Up to 64 datagrams per wake, as with single reads.
      for (int got = 0; got < 64 && !s->closed;) {
        if (s->mmsg) {
          if (!batch) batch = std::make_unique<ReadBatch>();
          batch->Prepare(cmsgs);
          const int n = ::recvmmsg(fd, batch->msgs, kReadBatch, MSG_DONTWAIT, nullptr);
          if (n < 0 && (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            s->mmsg = false;
            batch.reset();
            continue;
          }
          if (n <= 0) break;
          for (int i = 0; i < n && !s->closed; ++i)
            deliver(batch->msgs[i].msg_hdr, batch->Slot(i), batch->msgs[i].msg_len);
          got += n;
          if (n < kReadBatch) break;  // drained
          continue;
        }
        sockaddr_storage from{};
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[128];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = cmsgs ? control : nullptr;
        msg.msg_controllen = cmsgs ? sizeof control : 0;
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) break;
        deliver(msg, buf.data(), static_cast<std::size_t>(n));
        ++got;
      }
    } else {
      auto r = co_await s->pc->ReadFrom(std::as_writable_bytes(std::span(buf)));
      if (!r || s->closed) break;
      sockaddr_storage from{};
      socklen_t fromlen = 0;
      if (!ToSockaddr(r->from, from, fromlen)) continue;
      s->rx_ecn = 0;
      OnPacket(s, reinterpret_cast<sockaddr*>(&from), fromlen, buf.data(), r->size, touched);
    }
    for (auto& c : touched) c->Flush();
  }
}

void TransportImpl::OnPacket(Socket* s, const sockaddr* from, socklen_t fromlen, std::uint8_t* data, std::size_t n,
                             std::vector<std::shared_ptr<ConnImpl>>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
  const std::uint8_t *dcid = vc.dcid, *scid = vc.scid;
  const std::size_t dcidlen = vc.dcidlen, scidlen = vc.scidlen;
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server_) return;
    std::uint8_t out[256];
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    RandomBytes(&unused, 1);
    auto w = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, scid, scidlen, dcid, dcidlen, versions, 1);
    if (w > 0) Send(s, out, static_cast<std::size_t>(w), from, fromlen);
    return;
  }
  if (rv != 0) return;
  auto it = table_.find(CidKey(dcid, dcidlen));
  if (it != table_.end()) {
    auto c = it->second;
    c->Receive(s, from, fromlen, data, n);
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    if (c->unflushed_packets_ >= kAckBurst) c->Flush();
    return;
  }
  if (server_ && !closed_) AcceptInitial(s, from, fromlen, data, n, touched);
}

void TransportImpl::AcceptInitial(Socket* s, const sockaddr* from, socklen_t fromlen, std::uint8_t* data,
                                  std::size_t n, std::vector<std::shared_ptr<ConnImpl>>& touched) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  // Connections in their handshake are bounded, so a flood of Initials
  // cannot take the table.
  if (conns_.size() >= 4096) return;
  auto c = std::make_shared<ConnImpl>(shared_from_this(), true, server_config_);
  if (auto r = c->InitServer(s, from, fromlen, hd); !r) {
    log::Debugln("[QUIC] accepting a connection from {}: {}", FromSockaddr(from, fromlen).String(), r.error());
    return;
  }
  conns_.push_back(c);
  for (const auto& cid : c->cids_) Register(cid, c);
  c->Receive(s, from, fromlen, data, n);
  touched.push_back(c);
  if (!c->close_error_) {
    // Bounded like the table: a full queue refuses the newcomer.
    if (accepted_.size() >= 1024) {
      c->CloseWith(NGTCP2_CONNECTION_REFUSED, "", false);
      return;
    }
    accepted_.push_back(std::make_shared<ConnHandle>(c));
    accept_.Wake();
  }
}

void TransportImpl::Closed(ConnImpl* c) {
  for (const auto& cid : c->cids_) {
    auto it = table_.find(cid);
    if (it != table_.end() && it->second.get() == c) table_.erase(it);
  }
  std::erase_if(conns_, [c](const auto& p) { return p.get() == c; });
  if (single_use_) CloseAll();
}

void TransportImpl::CloseAll() {
  if (closed_) return;
  closed_ = true;
  auto conns = conns_;
  for (auto& c : conns) c->CloseWith(0, "", true);
  accept_.Wake();
  for (auto& s : sockets_) {
    s->closed = true;
    // A sender still busy closes its socket when its queue is out.
    if (s->pc && !s->sending) (void)s->pc->Close();
  }
}

Task<Result<ConnectionPtr>> TransportImpl::Dial(DialOptions o) {
  auto self = shared_from_this();
  if (closed_) co_return Fail(ErrTransportGone);
  if (o.ech) {
    if (single_use_) CloseAll();
    co_return Fail(ErrECHUnsupported);
  }
  if (sockets_.empty()) co_return Fail(Error("quic: no socket"));
  sockaddr_storage remote{};
  socklen_t rlen = 0;
  if (!ToSockaddr(o.remote, remote, rlen)) co_return Fail(Errorf("quic: not an IP address: {}", o.remote.host));
  auto c = std::make_shared<ConnImpl>(self, false, o.config);
  if (auto r = c->InitClient(sockets_.front().get(), reinterpret_cast<sockaddr*>(&remote), rlen, o); !r) {
    if (single_use_) CloseAll();
    co_return Fail(r.error());
  }
  conns_.push_back(c);
  for (const auto& cid : c->cids_) Register(cid, c);
  auto handle = std::make_shared<ConnHandle>(c);
  c->Flush();
  if (o.early && c->early_attempted_) co_return ConnectionPtr(handle);
  auto hs = co_await c->WaitHandshake(o.until);
  if (!hs) co_return Fail(hs.error());
  co_return ConnectionPtr(handle);
}

Result<void> TransportImpl::Listen(ServerTLSPtr tls, Config config) {
  auto sc = crypto::ServerContext::New(std::move(tls), config.allow_0rtt);
  if (!sc) return Fail(sc.error());
  server_ = *sc;
  server_config_ = std::move(config);
  return {};
}

Task<Result<ConnectionPtr>> TransportImpl::Accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!accepted_.empty()) {
      auto c = accepted_.front();
      accepted_.pop_front();
      co_return c;
    }
    if (closed_) co_return Fail(ErrTransportGone);
    co_await accept_.Wait(kNoDeadline);
  }
}

// ---- Public forms.

std::shared_ptr<Transport> Transport::New(asio::any_io_executor ex, PacketConnPtr pc, bool single_use) {
  auto impl = std::make_shared<TransportImpl>(std::move(ex), single_use);
  if (pc) impl->AddSocket(std::move(pc));
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}
Transport::~Transport() {
  if (!impl_->single_use_) impl_->CloseAll();
}
Task<Result<ConnectionPtr>> Transport::Dial(DialOptions options) { return impl_->Dial(std::move(options)); }
Result<void> Transport::Listen(ServerTLSPtr tls, Config config) { return impl_->Listen(std::move(tls), std::move(config)); }
Task<Result<ConnectionPtr>> Transport::Accept() { return impl_->Accept(); }
void Transport::AddSocket(PacketConnPtr pc) { impl_->AddSocket(std::move(pc)); }
void Transport::SetStreamHook(StreamHook hook) { impl_->hook_ = std::move(hook); }
void Transport::Close() { impl_->CloseAll(); }
Addr Transport::LocalAddr() const { return impl_->sockets_.empty() ? Addr{} : impl_->sockets_.front()->local; }
std::size_t Transport::Connections() const { return impl_->conns_.size(); }

Task<Result<ConnectionPtr>> DialSingle(PacketConnPtr pc, DialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto t = Transport::New(ex, std::move(pc), true);
  co_return co_await t->Dial(std::move(options));
}

}  // namespace zentra::transport::quic
