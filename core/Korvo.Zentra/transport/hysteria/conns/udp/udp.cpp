#include "transport/hysteria/conns/udp/udp.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <random>

#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>

#include "common/coro/asio.h"
#include "common/net/socket/udp_conn.h"
#include "common/netip/addr.h"

namespace zentra::transport::hysteria::conns::udp {

namespace {

constexpr std::size_t kUdpBufferSize = 65535;
constexpr std::size_t kHopQueueSize = 1024;

// The whole text must be digits: "", "80x", "-1" and "70000" give nullopt, while "0" is accepted.
std::optional<std::uint16_t> UdpParsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The descriptor of a system socket, else -1.
int SocketHandle(PacketConn* pc) {
  auto* u = dynamic_cast<common::net::socket::UdpConn*>(pc);
  return u ? u->NativeHandle() : -1;
}

// Sets a buffer size on a system socket; nothing for any other connection.
Result<void> SetSocketBuffer(PacketConn* pc, int option, int bytes) {
  const int fd = SocketHandle(pc);
  if (fd < 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::system_category())));
  return {};
}

// n must be at least 1, since n - 1 would wrap at zero. The generator is per thread and so needs
// no lock.
std::size_t UdpRandomIndex(std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace

// "1000-1002,80" gives 1000, 1001, 1002, 80. Duplicates stay and make a port more likely to be
// picked. An empty item, as after a trailing comma, fails the whole list.
Result<std::vector<std::uint16_t>> ParsePorts(std::string_view text) {
  std::vector<std::uint16_t> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.find('-') != std::string_view::npos) {
      const std::size_t dash = item.find('-');
      const auto a = UdpParsePort(item.substr(0, dash));
      const auto b = UdpParsePort(item.substr(dash + 1));
      if (!a || !b) return Fail(ErrInvalidPortRange);
      // The counter is wider than a port: a 16-bit one would wrap after 65535 and a range ending
      // there would not stop.
      for (unsigned p = std::min(*a, *b); p <= std::max(*a, *b); ++p) out.push_back(static_cast<std::uint16_t>(p));
    } else {
      const auto p = UdpParsePort(item);
      if (!p) return Fail(ErrInvalidPort);
      out.push_back(*p);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return Fail(ErrInvalidPort);
  return out;
}

// ---- One obfuscated socket.

ObfsUDPConn::ObfsUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
    : orig_(std::move(orig)), obfs_(std::move(obfs)), read_buf_(kUdpBufferSize), write_buf_(kUdpBufferSize) {}

Task<Result<Received>> ObfsUDPConn::ReadFrom(std::span<std::byte> into) {
  for (;;) {
    auto r = co_await orig_->ReadFrom(read_buf_);
    if (!r) co_return Fail(r.error());
    if (r->size == 0) co_return Received{0, r->from};
    const std::size_t n = obfs_->Deobfuscate(std::span(read_buf_).first(r->size), into);
    if (n > 0) co_return Received{n, r->from};
    // Not a valid packet: dropped.
  }
}

Task<Result<std::size_t>> ObfsUDPConn::WriteTo(std::span<const std::byte> from, const Addr& to) {
  const std::size_t n = obfs_->Obfuscate(from, write_buf_);
  auto w = co_await orig_->WriteTo(std::span(write_buf_).first(n), to);
  if (!w) co_return Fail(w.error());
  co_return from.size();
}

// ---- Port hopping.

struct HopPacket {
  std::vector<std::byte> data;
};

// Owned jointly by the connection and its detached coroutines, so it stays valid until the last of
// them ends.
struct HopState : std::enable_shared_from_this<HopState> {
  explicit HopState(asio::any_io_executor e) : ex(e), wake(e), hop_timer(e) {}
  asio::any_io_executor ex;
  Addr server_addr;  // what reads report: "udp-hop" and the server address
  Addr server_ip;    // the resolved server, with the first listed port
  // One entry per listed port, all with the resolved host; `index` selects the one sends go to.
  // Closing empties the list, so check `closed` before indexing.
  std::vector<Addr> server_addrs;
  std::chrono::milliseconds interval{};
  obfs::ObfuscatorPtr obfs;
  PacketDialerPtr dialer;
  std::shared_ptr<PacketConn> prev, current;
  std::size_t index = 0;
  std::deque<HopPacket> queue;
  // Used as a signal, not a clock: cancelling it resumes the waiting reader.
  asio::steady_timer wake;
  asio::steady_timer hop_timer;
  bool closed = false;
  std::uint64_t hops = 0;
  std::optional<int> read_buffer, write_buffer;  // sizes every socket gets

  // The stored sizes on a new socket.
  void ApplyBuffers(PacketConn* pc) const {
    if (read_buffer) (void)SetSocketBuffer(pc, SO_RCVBUF, *read_buffer);
    if (write_buffer) (void)SetSocketBuffer(pc, SO_SNDBUF, *write_buffer);
  }
  // The size is stored first, so later sockets get it even if setting it now fails. A failure on
  // the previous socket is ignored.
  Result<void> SetBuffer(std::optional<int>& stored, int option, int bytes) {
    stored = bytes;
    if (prev) (void)SetSocketBuffer(prev.get(), option, bytes);
    return current ? SetSocketBuffer(current.get(), option, bytes) : Result<void>{};
  }

  std::shared_ptr<PacketConn> Wrap(PacketConnPtr pc) {
    if (obfs) return std::make_shared<ObfsUDPConn>(std::move(pc), obfs);
    return std::shared_ptr<PacketConn>(std::move(pc));
  }

  void StartReceiver(std::shared_ptr<PacketConn> pc) {
    asio::co_spawn(ex, Receive(shared_from_this(), std::move(pc)), asio::detached);
  }

  // Holds its own reference to the socket, so a hop can drop `prev` while a read is pending. Ends
  // on a read error or once the state is closed.
  static Task<void> Receive(std::shared_ptr<HopState> self, std::shared_ptr<PacketConn> pc) {
    std::vector<std::byte> buf(kUdpBufferSize);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r || self->closed) co_return;
      // Only the server's address may feed the connection.
      if (r->from.host != self->server_ip.host) continue;
      // With 1024 packets waiting, the newest is dropped, which bounds memory when the reader is
      // slow.
      if (self->queue.size() >= kHopQueueSize) continue;
      self->queue.push_back({std::vector<std::byte>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size))});
      self->wake.cancel();
    }
  }

  static Task<void> HopLoop(std::shared_ptr<HopState> self) {
    for (;;) {
      self->hop_timer.expires_after(self->interval);
      // A cancelled wait is a close, which `closed` tells.
      (void)co_await self->hop_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed) co_return;
      auto pc = co_await self->dialer->ListenPacket(self->server_ip);
      if (!pc) continue;  // the current socket stays until the next tick
      // A close may have run during the wait for the dialer. It could not see this new socket, so
      // it is closed here.
      if (self->closed) {
        (void)(*pc)->Close();
        co_return;
      }
      // The oldest socket is closed before the shift, so at most two stay open. Nothing suspends
      // until the new one is in place, so a writer does not meet an empty `current`.
      if (self->prev) (void)self->prev->Close();
      self->prev = std::move(self->current);
      self->current = self->Wrap(std::move(*pc));
      self->ApplyBuffers(self->current.get());
      self->StartReceiver(self->current);
      // The same port may come up again; the local socket is new in any case.
      self->index = UdpRandomIndex(self->server_addrs.size());
      ++self->hops;
    }
  }

  Result<void> CloseAll() {
    if (closed) return {};
    // Set before the timers are cancelled, so that the coroutines they resume see it. It also
    // makes a second close a successful no-op.
    closed = true;
    if (prev) (void)prev->Close();
    Result<void> r;
    if (current) r = current->Close();
    hop_timer.cancel();
    wake.cancel();
    server_addrs.clear();
    return r;
  }
};

// The coroutines hold the state too, so releasing this reference alone would leave them running.
HopPacketConn::~HopPacketConn() { (void)st_->CloseAll(); }

Task<Result<Received>> HopPacketConn::ReadFrom(std::span<std::byte> into) {
  auto st = st_;
  for (;;) {
    // Checked before the queue: packets still waiting at close are not delivered.
    if (st->closed) co_return Fail(common::net::ErrClosed);
    if (!st->queue.empty()) {
      HopPacket p = std::move(st->queue.front());
      st->queue.pop_front();
      // A packet larger than the caller's buffer is cut and the rest is lost.
      const std::size_t n = std::min(into.size(), p.data.size());
      std::copy_n(p.data.begin(), n, into.begin());
      co_return Received{n, st->server_addr};
    }
    // This expiry is never reached; a new packet or a close cancels the wait, and the loop then
    // checks both again.
    st->wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<Result<std::size_t>> HopPacketConn::WriteTo(std::span<const std::byte> from, const Addr&) {
  auto st = st_;
  if (st->closed || !st->current) co_return Fail(common::net::ErrClosed);
  // The socket and address are copied because, while the send is suspended, a hop can replace the
  // socket and a close can clear the list.
  auto conn = st->current;
  const Addr to = st->server_addrs[st->index];
  co_return co_await conn->WriteTo(from, to);
}

Result<void> HopPacketConn::Close() { return st_->CloseAll(); }

Addr HopPacketConn::LocalAddr() const { return st_->current ? st_->current->LocalAddr() : Addr{}; }
std::uint64_t HopPacketConn::Hops() const { return st_->hops; }
std::uint16_t HopPacketConn::CurrentPort() const {
  return st_->server_addrs.empty() ? 0 : st_->server_addrs[st_->index].port;
}
Addr HopPacketConn::ServerAddr() const { return st_->server_addr; }
Result<void> HopPacketConn::SetReadBuffer(int bytes) { return st_->SetBuffer(st_->read_buffer, SO_RCVBUF, bytes); }
Result<void> HopPacketConn::SetWriteBuffer(int bytes) { return st_->SetBuffer(st_->write_buffer, SO_SNDBUF, bytes); }
int HopPacketConn::NativeHandle() const { return st_->closed ? -1 : SocketHandle(st_->current.get()); }

namespace {

// "udp-hop" with the host and port of the text the connection was made
// with; the resolved address where the text does not split into them.
Addr HopServerAddr(std::string_view text, const Addr& resolved) {
  // "example.test:443" is kept as given; "example.test:" has no port number, so the resolved
  // address is used.
  auto parts = common::netip::SplitHostPort(text);
  std::uint16_t port = 0;
  if (parts) {
    const auto& p = parts->second;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec == std::errc{} && end == p.data() + p.size() && !parts->first.empty())
      return Addr{"udp-hop", parts->first, port};
  }
  return Addr{"udp-hop", resolved.host, resolved.port};
}

}  // namespace

// Sends use only the listed ports: with server "h:443" and ports "1000-1002", 443 serves for the
// reported address and for opening the first socket. The coroutines start last, so an earlier
// failure leaves none running.
Task<Result<std::unique_ptr<HopPacketConn>>> NewObfsUDPHopClientPacketConn(std::string server, std::string ports,
                                                                          std::chrono::milliseconds interval,
                                                                          obfs::ObfuscatorPtr obfs,
                                                                          PacketDialerPtr dialer) {
  auto list = ParsePorts(ports);
  if (!list) co_return Fail(list.error());
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved) co_return Fail(resolved.error());
  auto st = std::make_shared<HopState>(co_await asio::this_coro::executor);
  // Reads report the server as the text was given; sends go to the
  // resolved host.
  st->server_addr = HopServerAddr(server, *resolved);
  for (auto p : *list) st->server_addrs.push_back(Addr{"udp", resolved->host, p});
  st->server_ip = Addr{"udp", resolved->host, list->front()};
  st->interval = interval;
  st->obfs = std::move(obfs);
  st->dialer = std::move(dialer);
  st->index = UdpRandomIndex(st->server_addrs.size());
  auto pc = co_await st->dialer->ListenPacket(*resolved);
  if (!pc) co_return Fail(pc.error());
  st->current = st->Wrap(std::move(*pc));
  st->StartReceiver(st->current);
  asio::co_spawn(st->ex, HopState::HopLoop(st), asio::detached);
  co_return std::make_unique<HopPacketConn>(st);
}

}  // namespace zentra::transport::hysteria::conns::udp
