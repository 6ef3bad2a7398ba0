/*
 * Carries datagrams between the device and a UDP socket with two coroutines on one executor. Send
 * queues a datagram and starts Writer if none runs; Writer obtains a socket from EnsureSocket,
 * which opens one on demand and starts a Reader for it, and Reader hands arrivals to the receiver
 * through Deliver. The number gen_ moves when a socket is opened, replaced, failed or closed, so
 * tasks begun on an old socket stop without disturbing its successor. Queue and socket state have
 * no lock and rely on that one thread; mu_ covers only the settings.
 */
#include "transport/wireguard/bind.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/net/socket/udp_conn.h"

namespace zentra::transport::wireguard {

namespace netip = common::netip;
namespace net = common::net;

namespace {
constexpr std::size_t kBindQueue = 1024;
constexpr std::size_t kBindDatagram = 65535;
}  // namespace

// The copies are read from opt_, not from the moved-from o, so opt_ has to stay declared before
// them in the class.
Bind::Bind(BindOptions o) : opt_(std::move(o)), handle_reserved_(opt_.handle_reserved), target_(opt_.connect_target) {}

// Running tasks hold a shared pointer to the Bind, so a Reader waiting on a live socket keeps it
// from being destroyed. The owner has to call Close to end that.
Bind::~Bind() { Close(); }

void Bind::SetReceiver(Receiver r) { recv_ = std::move(r); }

// Closes nothing itself: the next EnsureSocket sees that target_ differs from conn_target_ and
// dials again.
void Bind::SetConnectTarget(const netip::AddrPort& to) {
  std::lock_guard lock(mu_);
  target_ = to;
}
void Bind::SetReserved(const netip::AddrPort& to, const Reserved& r) {
  std::lock_guard lock(mu_);
  reserved_[to] = r;
}
void Bind::ResetReserved() {
  std::lock_guard lock(mu_);
  reserved_.clear();
}
void Bind::SetHandleReserved(bool on) {
  std::lock_guard lock(mu_);
  handle_reserved_ = on;
}

// The caller holds mu_.
Reserved Bind::ReservedFor(const netip::AddrPort& to) {
  auto it = reserved_.find(to);
  return it != reserved_.end() ? it->second : opt_.default_reserved;
}

void Bind::Close() {
  closed_ = true;
  // Moved before the sockets close, so that reads and writes ended by the close find a stale
  // generation and report no error.
  ++gen_;
  queue_.clear();
  if (conn_) (void)conn_->Close();
  if (pc_) (void)pc_->Close();
}

void Bind::Send(const netip::AddrPort& to, Bytes d) {
  if (closed_ || queue_.size() >= kBindQueue) return;
  Out o{to, std::vector<std::uint8_t>(d.begin(), d.end())};
  {
    std::lock_guard lock(mu_);
    // The bytes are chosen when the datagram is queued; later changes to the settings leave queued
    // datagrams as they are.
    if (handle_reserved_ && o.bytes.size() > 3) {
      const Reserved r = ReservedFor(to);
      std::memcpy(o.bytes.data() + 1, r.data(), 3);
    }
  }
  queue_.push_back(std::move(o));
  // writing_ stays set from this post until Writer ends, so one Writer at a time drains the queue
  // and order is kept.
  if (!writing_) {
    writing_ = true;
    // Posted, so that what the current handler still sends joins the batch.
    asio::post(opt_.executor, [self = shared_from_this()] {
      asio::co_spawn(self->opt_.executor, [self]() -> Task<void> { co_await self->Writer(); }, asio::detached);
    });
  }
}

void Bind::Fail(std::uint64_t gen, const Error& e, const char* what) {
  // Reader and Writer may both see the same socket fail. The first call moves gen_, so the second
  // returns here and the error is reported once.
  if (gen != gen_ || closed_) return;
  ++gen_;
  if (conn_) (void)conn_->Close();
  if (pc_) (void)pc_->Close();
  conn_.reset();
  pc_.reset();
  if (opt_.on_error) opt_.on_error(Error::Wrap(std::string(what) + ": " + e.Text(), e));
}

Task<bool> Bind::EnsureSocket() {
  if (opt_.connect_mode) {
    std::optional<netip::AddrPort> target;
    {
      // Copied out because the lock must not be held across co_await. A target changed during the
      // dial is noticed on the next call, since conn_target_ records the one actually dialled.
      std::lock_guard lock(mu_);
      target = target_;
    }
    if (!target) co_return false;
    if (conn_ && conn_target_ == target) co_return true;
    if (conn_) {
      (void)conn_->Close();
      conn_.reset();
      ++gen_;
    }
    auto c = co_await opt_.dial(*target);
    // Close may have run during the dial; the new socket is then dropped with c rather than
    // stored.
    if (closed_) co_return false;
    if (!c) {
      if (opt_.on_error) opt_.on_error(Error::Wrap("connect to server: " + c.error().Text(), c.error()));
      co_return false;
    }
    conn_ = std::move(*c);
    conn_target_ = target;
    if (auto* u = dynamic_cast<net::socket::ConnectedUdpConn*>(conn_.get()); u != nullptr && u->NativeHandle() >= 0) {
      // Room for a window's worth of bursts: the default buffer drops
      // datagrams a fast peer sends in one go. Forced where privileged,
      // else as large as the system allows.
      const int fd = u->NativeHandle();
      const int want = 8 << 20;
      for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
        const int forced = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
        if (::setsockopt(fd, SOL_SOCKET, forced, &want, sizeof want) != 0)
          (void)::setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);
      }
    }
  } else {
    if (pc_) co_return true;
    auto p = co_await opt_.listen();
    if (closed_) co_return false;
    if (!p) {
      if (opt_.on_error) opt_.on_error(Error::Wrap("connect to server: " + p.error().Text(), p.error()));
      co_return false;
    }
    pc_ = std::move(*p);
  }
  // The new Reader keeps this number by value and runs only while it is current.
  const std::uint64_t gen = ++gen_;
  asio::co_spawn(opt_.executor,
                 [self = shared_from_this(), gen]() -> Task<void> { co_await self->Reader(gen); }, asio::detached);
  co_return true;
}

// The queue must not be empty, as its first element is read below.
int Bind::SendBatch(int fd) {
  constexpr std::size_t kMax = 64;  // the kernel's limit of segments per send
  const std::size_t n = std::min(queue_.size(), kMax);
  std::array<iovec, kMax> iov;
  if (gso_) {
    // A run of datagrams of the first one's size (the last may be shorter)
    // as one send that the kernel cuts into datagrams.
    const std::size_t seg = queue_[0].bytes.size();
    std::size_t k = 0, total = 0;
    // Sizes 1400, 1400, 600, 1400 give a run of three: the shorter 600 has to be last, because the
    // kernel cuts at fixed steps of seg. The 65000 limit keeps the whole send under the 16-bit UDP
    // length, so at 1400 bytes a run ends at 46 datagrams.
    while (k < n) {
      const std::size_t sz = queue_[k].bytes.size();
      if (sz > seg || total + sz > 65000) break;
      iov[k] = iovec{queue_[k].bytes.data(), sz};
      total += sz;
      ++k;
      if (sz < seg) break;
    }
    if (k >= 2) {
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = k;
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      m.msg_control = ctrl;
      m.msg_controllen = sizeof ctrl;
      cmsghdr* cm = CMSG_FIRSTHDR(&m);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg16 = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
      if (::sendmsg(fd, &m, MSG_DONTWAIT) >= 0) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(k));
        return static_cast<int>(k);
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      // These errors mean that segmentation itself was refused, so the same datagrams, still
      // queued, go out singly below. gso_ then stays off for later sockets too.
      if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOPROTOOPT) return -1;
      gso_ = false;  // the kernel or the route refuses: one datagram per message from now on
    }
  }
  std::array<mmsghdr, kMax> msgs{};
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = iovec{queue_[i].bytes.data(), queue_[i].bytes.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // The kernel may take fewer than n; only those it accepted leave the queue.
  const int r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
  if (r > 0) {
    queue_.erase(queue_.begin(), queue_.begin() + r);
    return r;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return -1;
}

Task<void> Bind::Writer() {
  while (!queue_.empty() && !closed_) {
    if (!co_await EnsureSocket()) {
      queue_.clear();  // no socket now: drop, the device retries on its timers
      break;
    }
    // A system socket in connect mode: the queue leaves in batches.
    if (auto c = conn_; c && batch_) {
      if (auto* u = dynamic_cast<net::socket::ConnectedUdpConn*>(c.get()); u != nullptr && u->NativeHandle() >= 0) {
        const int sent = SendBatch(u->NativeHandle());
        if (sent > 0) continue;
        if (sent == 0) {
          // Taken before the wait: if Reader fails the socket meanwhile, the error here belongs to
          // an old generation and is ignored. The queue is kept for the next round.
          const std::uint64_t gen = gen_;
          auto w = co_await u->WaitWritable();
          if (!w) Fail(gen, w.error(), "connect to server");
          continue;
        }
        // Any other failure: the plain write below reports it.
      }
    }
    // Moved out before the write suspends, so Close may clear the queue meanwhile. A datagram
    // whose write fails is not queued again.
    Out o = std::move(queue_.front());
    queue_.pop_front();
    const std::uint64_t gen = gen_;
    if (auto c = conn_) {
      auto w = co_await c->Write(std::as_bytes(std::span(o.bytes)));
      if (!w) Fail(gen, w.error(), "connect to server");
    } else if (auto p = pc_) {
      const net::Addr to{"udp", o.to.Addr().String(), o.to.Port()};
      auto w = co_await p->WriteTo(std::as_bytes(std::span(o.bytes)), to);
      if (!w) Fail(gen, w.error(), "connect to server");
    }
  }
  // Nothing suspends between the loop's last test and this line, so no Send can slip in between
  // and leave its datagram without a Writer.
  writing_ = false;
}

Task<void> Bind::Reader(std::uint64_t gen) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(kBindDatagram);
  auto view = std::as_writable_bytes(std::span(buf));
  while (gen == gen_ && !closed_) {
    netip::AddrPort from;
    std::size_t n = 0;
    if (auto c = conn_) {
      auto r = co_await c->Read(view);
      // The socket may have been replaced during the read; its late result is discarded.
      if (gen != gen_) break;
      if (!r) {
        Fail(gen, r.error(), "read packet");
        break;
      }
      n = *r;
      from = conn_target_.value_or(netip::AddrPort{});
    } else if (auto p = pc_) {
      auto r = co_await p->ReadFrom(view);
      if (gen != gen_) break;
      if (!r) {
        Fail(gen, r.error(), "read packet");
        break;
      }
      n = r->size;
      auto ip = netip::ParseAddr(r->from.host);
      if (!ip) continue;
      from = netip::AddrPort(ip->Unmap(), r->from.port);
    } else {
      break;
    }
    Deliver(buf, n, from);
    // A system socket: take what else is waiting without a round through
    // the reactor each.
    if (auto c = conn_; c && batch_ && gen == gen_) {
      auto* u = dynamic_cast<net::socket::ConnectedUdpConn*>(c.get());
      // The limit keeps a fast peer from holding the thread in this loop. gen_ and closed_ are
      // tested again each time because the receiver called by Deliver may close the Bind.
      for (int i = 0; u != nullptr && i < 64 && gen == gen_ && !closed_; ++i) {
        const int fd = u->NativeHandle();
        if (fd < 0) break;
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) break;  // nothing more, or a failure the next read reports
        Deliver(buf, static_cast<std::size_t>(got), from);
      }
    }
  }
}

void Bind::Deliver(std::vector<std::uint8_t>& buf, std::size_t n, const netip::AddrPort& from) {
  {
    std::lock_guard lock(mu_);
    if (handle_reserved_ && n > 3) std::memset(buf.data() + 1, 0, 3);
  }
  // Called after the lock is released, so the receiver may change the settings without deadlock.
  // Its view points into a buffer that the next read overwrites, so it must copy what it keeps.
  if (recv_) recv_(MutBytes(buf.data(), n), from);
}

}  // namespace zentra::transport::wireguard
