/*
 * Splits one carried stream into many sub-connections and joins their replies back onto it.
 * `ServeMux` is the single reader: it looks up each frame's session id, starts a handler for a new
 * session and queues data in that session's `SubState`, where the handler's `SubConn` or
 * `SubPacketConn` picks it up. Writes go the other way through the shared `MuxState`, which lets
 * one frame at a time onto the stream. Shared pointers keep both states alive for handlers and end
 * frames that outlast the read loop.
 */
#include "transport/v2ray-plugin/mux_server.h"

#include <cstring>
#include <deque>
#include <map>

#include "common/coro/semaphore.h"
#include "common/net/deadline/signal.h"
#include "transport/xudp/xudp.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::v2ray_plugin {
namespace {

using common::buf::SocksAddr;
namespace deadline = net::deadline;

// Largest data of one frame.
constexpr std::size_t kMuxMaxData = 65535;

void MuxPut16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v >> 8));
  out.push_back(static_cast<std::byte>(v));
}

void MuxPutAddress(std::vector<std::byte>& out, const SocksAddr& a) {
  out.push_back(std::byte{xudp::kNetworkUDP});
  MuxPut16(out, a.port);
  if (a.IsIP()) {
    const auto ip = a.addr.Unmap();
    out.push_back(std::byte{ip.size() == 4 ? std::uint8_t{1} : std::uint8_t{3}});
    for (std::size_t i = 0; i < ip.size(); ++i) out.push_back(static_cast<std::byte>(ip.data()[i]));
  } else {
    out.push_back(std::byte{2});
    out.push_back(static_cast<std::byte>(a.fqdn.size()));
    for (char c : a.fqdn) out.push_back(static_cast<std::byte>(c));
  }
}

// What the sub-connections of one carried stream share.
struct MuxState {
  MuxState(asio::any_io_executor e, net::ConnPtr s) : ex(std::move(e)), stream(std::move(s)) {}
  asio::any_io_executor ex;
  net::ConnPtr stream;
  // A single permit: without it, frames of different sub-connections could mix on the stream and
  // the peer would lose the frame boundaries.
  common::coro::Semaphore write_mu{1};
  bool closed = false;

  // One frame out, whole, in the order frames were asked for.
  Task<Result<void>> Send(std::vector<std::byte> frame) {
    co_await write_mu.Acquire();
    Result<void> out;
    // Checked after the wait, so a writer that was queued when the session ended fails here
    // instead of writing to a closed stream.
    if (closed) {
      out = Fail(net::ErrClosed);
    } else if (auto w = co_await stream->Write(frame); !w) {
      // The error is kept rather than returned at once, because the permit must be released first
      // or later senders would wait forever.
      out = Fail(w.error());
    }
    write_mu.Release();
    co_return out;
  }
  // Builds metadata length, metadata, data length and data. Two bytes of data without `from` make
  // 2 + 4 + 2 + 2 = 10 bytes; an IPv4 source raises the metadata from 4 to 12. Callers keep `data`
  // within `kMuxMaxData`, since its length must fit 16 bits.
  Task<Result<void>> SendData(std::uint16_t id, std::span<const std::byte> data, const SocksAddr* from) {
    std::vector<std::byte> f;
    std::vector<std::byte> meta;
    MuxPut16(meta, id);
    meta.push_back(static_cast<std::byte>(xudp::kStatusKeep));
    meta.push_back(static_cast<std::byte>(xudp::kOptionData));
    if (from) MuxPutAddress(meta, *from);
    MuxPut16(f, static_cast<std::uint16_t>(meta.size()));
    f.insert(f.end(), meta.begin(), meta.end());
    MuxPut16(f, static_cast<std::uint16_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    co_return co_await Send(std::move(f));
  }
  // The option byte is zero, so no data length follows and the frame is 6 bytes long.
  Task<void> SendEnd(std::uint16_t id) {
    std::vector<std::byte> f;
    MuxPut16(f, 4);
    MuxPut16(f, id);
    f.push_back(static_cast<std::byte>(xudp::kStatusEnd));
    f.push_back(std::byte{0});
    (void)co_await Send(std::move(f));
  }
};

// The receiving side of one sub-connection.
struct SubState {
  std::deque<std::pair<std::vector<std::byte>, SocksAddr>> chunks;
  // Bytes of the front chunk that `SubConn::Read` has already handed out; datagrams are taken
  // whole and don't use it.
  std::size_t head_off = 0;
  bool eof = false;
  bool closed = false;  // by our side
  deadline::Notifier readable;
  void Push(std::vector<std::byte> b, SocksAddr from) {
    chunks.emplace_back(std::move(b), std::move(from));
    readable.NotifyAll();
  }
  void End() {
    eof = true;
    readable.NotifyAll();
  }
  // Waits for a chunk; false at the end.
  Task<bool> Wait() {
    auto ex = co_await asio::this_coro::executor;
    deadline::Parker p(ex, {&readable});
    while (chunks.empty() && !eof && !closed) co_await p.Park();
    // Queued chunks count even after the end or a close, so data that came before the peer's end
    // frame is still delivered.
    co_return !chunks.empty();
  }
};

// One sub-connection's hold on its session: ending it sends the end frame.
struct SubLink {
  std::shared_ptr<MuxState> mux;
  std::shared_ptr<SubState> st;
  std::uint16_t id;
  Error ReadError() const { return st->closed ? net::ErrClosed : net::ErrEof; }
  // Runs its work once: an explicit close followed by the destructor sends one end frame. The flag
  // is set before the task starts, and waiting readers are woken to see it.
  Result<void> Close() {
    if (st->closed) return {};
    st->closed = true;
    st->readable.NotifyAll();
    // The end frame may still wait for the writer after this link and the
    // session's reader are gone: the task holds the session itself.
    asio::co_spawn(mux->ex, [m = mux, id = id]() -> Task<void> { co_await m->SendEnd(id); }, asio::detached);
    return {};
  }
};

class SubConn final : public net::Conn {
 public:
  explicit SubConn(SubLink link) : l_(std::move(link)) {}
  ~SubConn() override { (void)Close(); }
  // Serves a chunk in pieces: reading 4 bytes of a 10-byte chunk sets `head_off` to 4 and keeps
  // the chunk queued for the other 6. `ServeMux` queues no empty chunks, so a zero result means
  // that `into` was empty.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    auto& st = *l_.st;
    if (!co_await st.Wait()) co_return Fail(l_.ReadError());
    auto& b = st.chunks.front().first;
    const std::size_t n = std::min(into.size(), b.size() - st.head_off);
    std::memcpy(into.data(), b.data() + st.head_off, n);
    st.head_off += n;
    if (st.head_off == b.size()) {
      st.chunks.pop_front();
      st.head_off = 0;
    }
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (l_.st->closed) co_return Fail(net::ErrClosed);
    // A write of 100000 bytes goes out as frames of 65535 and 34465, and frames of other sessions
    // may come between them. An empty write sends nothing.
    for (std::size_t off = 0; off < from.size();) {
      const std::size_t n = std::min(from.size() - off, kMuxMaxData);
      if (auto r = co_await l_.mux->SendData(l_.id, from.subspan(off, n), nullptr); !r) co_return Fail(r.error());
      off += n;
    }
    co_return from.size();
  }
  Result<void> Close() override { return l_.Close(); }
  net::Addr LocalAddr() const override { return l_.mux->stream->LocalAddr(); }
  net::Addr RemoteAddr() const override { return l_.mux->stream->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  SubLink l_;
};

class SubPacketConn final : public net::PacketConn {
 public:
  SubPacketConn(SubLink link, bool xudp) : l_(std::move(link)), xudp_(xudp) {}
  ~SubPacketConn() override { (void)Close(); }
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto& st = *l_.st;
    if (!co_await st.Wait()) co_return Fail(l_.ReadError());
    // The datagram leaves the queue whole, so a 5-byte one read into 3 bytes loses its last 2
    // instead of leaving them for the next read. The address reported is the destination the
    // client named.
    auto [b, to] = std::move(st.chunks.front());
    st.chunks.pop_front();
    net::Received got;
    got.size = std::min(into.size(), b.size());
    std::memcpy(into.data(), b.data(), got.size);
    got.from = to.ToAddr("udp");
    co_return got;
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    if (l_.st->closed) co_return Fail(net::ErrClosed);
    // Splitting would turn one datagram into two, so an oversized one is refused.
    if (from.size() > kMuxMaxData) co_return Fail(xudp::ErrPacketTooLarge);
    // XUDP replies name their source; the older UDP form carries none.
    const SocksAddr src = SocksAddr::FromAddr(to);
    if (auto r = co_await l_.mux->SendData(l_.id, from, xudp_ ? &src : nullptr); !r) co_return Fail(r.error());
    co_return from.size();
  }
  Result<void> Close() override { return l_.Close(); }
  net::Addr LocalAddr() const override { return l_.mux->stream->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  SubLink l_;
  bool xudp_;
};

// The reader's record of a session. It holds the queue but not the connection object, which
// belongs to the handler.
struct Sub {
  std::shared_ptr<SubState> st;
  bool udp = false;
  SocksAddr last;  // a UDP session's current destination
};

}  // namespace

Task<void> ServeMux(net::ConnPtr stream, MuxServerHandler handler) {
  auto ex = co_await asio::this_coro::executor;
  auto mux = std::make_shared<MuxState>(ex, std::move(stream));
  std::map<std::uint16_t, Sub> subs;
  for (;;) {
    auto read = xudp::ReadFrame(*mux->stream);
    auto f = co_await std::move(read);
    if (!f) break;
    if (f->status == xudp::kStatusKeepAlive) continue;
    auto it = subs.find(f->session);
    if (f->status == xudp::kStatusNew) {
      if (it != subs.end() || !f->address) continue;  // a session id used twice is ignored
      Sub s;
      s.st = std::make_shared<SubState>();
      s.udp = f->network == xudp::kNetworkUDP;
      s.last = *f->address;
      // No `continue` after this block: a new-session frame may carry data, which the steps below
      // queue. The map's copy and the handler's link share one `SubState`.
      it = subs.emplace(f->session, s).first;
      if (s.udp) {
        // A global id marks the session as XUDP, which decides whether replies name their source.
        auto pc = std::make_unique<SubPacketConn>(SubLink{mux, s.st, f->session}, f->global_id.has_value());
        asio::co_spawn(ex, handler.packet(std::move(pc), *f->address), asio::detached);
      } else {
        auto c = std::make_unique<SubConn>(SubLink{mux, s.st, f->session});
        asio::co_spawn(ex, handler.stream(std::move(c), *f->address), asio::detached);
      }
    }
    if (it == subs.end()) continue;
    Sub& s = it->second;
    if ((f->option & xudp::kOptionData) && !f->data.empty()) {
      if (s.udp && f->address) s.last = *f->address;
      // After our own close, late data is dropped, but the id stays taken until the peer's end
      // frame removes it.
      if (!s.st->closed) s.st->Push(std::move(f->data), s.last);
    }
    // Handled after the data, so a last chunk inside an end frame is queued before the reader sees
    // the end.
    if (f->status == xudp::kStatusEnd) {
      s.st->End();
      subs.erase(it);
    }
  }
  // Set before readers are woken and the stream is closed, so handlers still running get
  // `ErrClosed` on their next write while their queued data stays readable.
  mux->closed = true;
  for (auto& [id, s] : subs) s.st->End();
  (void)mux->stream->Close();
}

}  // namespace zentra::transport::v2ray_plugin
