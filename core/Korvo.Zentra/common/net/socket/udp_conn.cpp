/*
 * Sends and receives datagrams over Asio UDP sockets, both unconnected ones that name a peer per
 * datagram and connected ones used as streams. Reads and writes first check for closing and then
 * for a passed deadline; the single ones go through Asio, while the batched ones call `recvmmsg`
 * and `sendmmsg` on the raw descriptor and wait for readiness only when the kernel would block.
 * The text and binary forms of the last peer are kept between calls, so the calls that use them
 * belong on the socket's own context. `SendNow` and `ReleaseAddress` may come from other threads
 * and meet closing under `close_mu_`.
 */
#include "common/net/socket/udp_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <fstream>

namespace zentra::common::net::socket {

// `s` has been moved from by the time the sides are built, so both take their executor from
// `socket_`, which the class declares before them. The local address is read once here, so after a
// bind to port 0 `local_` holds the port the kernel picked. Non-blocking mode is what lets the
// direct sends below report a full buffer instead of stalling the thread.
UdpConn::UdpConn(asio::ip::udp::socket s)
    : socket_(std::move(s)), read_(socket_.get_executor()), write_(socket_.get_executor()) {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  local_ = FromEndpoint("udp", ep.address(), ep.port());
  socket_.non_blocking(true, ec);
}

// Takes the lock exclusively, so the descriptor is not closed in the middle of a `SendNow` or
// `ReleaseAddress` that holds it.
UdpConn::~UdpConn() {
  std::unique_lock lock(close_mu_);
  boost::system::error_code ec;
  socket_.close(ec);
}

// The address decides between an IPv4 and an IPv6 socket. One error code runs through both steps,
// so a failed open skips the bind, and on either failure `s` closes itself on return.
Result<std::unique_ptr<UdpConn>> UdpConn::Listen(const asio::any_io_executor& ex, const Addr& at) {
  auto ip = ToAsioAddress(at);
  if (!ip) return Fail(ip.error());
  asio::ip::udp::socket s(ex);
  asio::ip::udp::endpoint ep(*ip, at.port);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  if (ec) return Fail(Error::FromCode(ec));
  return std::make_unique<UdpConn>(std::move(s));
}

Task<Result<Received>> UdpConn::ReadFrom(std::span<std::byte> into) {
  asio::ip::udp::endpoint from;
  auto n = co_await ReadFromEndpoint(into, from);
  if (!n) co_return Fail(n.error());
  // The text form is rebuilt only when the sender changes; the emptiness test covers the first
  // datagram, when `last_from_` is still a default endpoint.
  if (last_from_addr_.Empty() || from != last_from_) {
    last_from_ = from;
    last_from_addr_ = FromEndpoint("udp", from.address(), from.port());
  }
  co_return Received{*n, last_from_addr_};
}

Task<Result<std::size_t>> UdpConn::ReadFromEndpoint(std::span<std::byte> into, asio::ip::udp::endpoint& from) {
  if (closed_) co_return Fail(ErrClosed);
  if (read_.Passed()) co_return Fail(ErrDeadlineExceeded);
  auto pending = read_.Begin();
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(into.data(), into.size()), from, read_.Token());
  if (ec) co_return Fail(read_.Map(ec, closed_));
  co_return n;
}

// Slots past the first 64 are left untouched by a call. The header arrays live in the coroutine
// frame, so the pointers among them stay good across the wait.
Task<Result<std::size_t>> UdpConn::ReadBatch(std::span<Slot> slots) {
  constexpr std::size_t kMax = 64;
  std::array<mmsghdr, kMax> msgs;
  std::array<iovec, 2 * kMax> iov;
  const std::size_t count = std::min(slots.size(), kMax);
  for (;;) {
    if (auto ok = CheckRead(); !ok) co_return Fail(ok.error());
    for (std::size_t i = 0; i < count; ++i) {
      // Each slot owns a fixed pair of vectors, slot 3 having entries 6 and 7; the second is
      // passed to the kernel only when the slot has a spill buffer.
      iov[2 * i] = {slots[i].into.data(), slots[i].into.size()};
      iov[2 * i + 1] = {slots[i].spill.data(), slots[i].spill.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = slots[i].from.data();
      // Offers the endpoint's full capacity, so that a sender of either address family fits; the
      // length the kernel writes back then sets the endpoint's real size.
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].from.capacity());
      msgs[i].msg_hdr.msg_iov = &iov[2 * i];
      msgs[i].msg_hdr.msg_iovlen = slots[i].spill.empty() ? 1 : 2;
    }
    const int got = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT,
                               nullptr);
    if (got > 0) {
      for (int i = 0; i < got; ++i) {
        slots[i].from.resize(msgs[i].msg_hdr.msg_namelen);
        slots[i].n = msgs[i].msg_len;
      }
      co_return static_cast<std::size_t>(got);
    }
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      co_return Fail(Error::FromCode(boost::system::error_code(errno, boost::system::system_category())));
    if (got < 0 && errno == EINTR) continue;
    // Reached when nothing is queued. Readiness is only a hint, so the loop checks the deadline
    // and tries the read again; an empty datagram does not come here, as it counts as one message
    // with `n` 0.
    if (auto ready = co_await WaitReadable(); !ready) co_return Fail(ready.error());
  }
}

void UdpConn::GrowReceiveBuffer() {
  // The kernel's limit for an unprivileged socket; with the right to pass it
  // (SO_RCVBUFFORCE), at least kForced.
  constexpr int kForced = 4 << 20;
  // Read once per process. If the file can't be read the value is 0, which leaves `kForced` as the
  // goal and skips the unprivileged attempt at the end.
  static const int kMax = [] {
    int v = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> v;
    return v;
  }();
  int have = 0;
  socklen_t len = sizeof have;
  const int fd = socket_.native_handle();
  const int want = std::max(kMax, kForced);
  // The kernel reports twice what was asked for (its own book-keeping).
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) != 0 || have / 2 >= want) return;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0) return;
  // Without the right to force, asks for the system limit, and only if that is a gain: with a
  // limit of 200000 and a reported 300000, the buffer in force counts as 150000, so it is raised.
  if (kMax > 0 && have / 2 < kMax) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kMax, sizeof kMax);
}

Task<Result<std::size_t>> UdpConn::WriteTo(std::span<const std::byte> from, const Addr& to) {
  if (closed_) co_return Fail(ErrClosed);
  if (write_.Passed()) co_return Fail(ErrDeadlineExceeded);
  // Only the host is compared, as the port is taken from `to` each time. A host that fails to
  // parse leaves the remembered pair as it was.
  if (last_to_host_.empty() || to.host != last_to_host_) {
    auto ip = ToAsioAddress(to);
    if (!ip) co_return Fail(ip.error());
    last_to_ip_ = *ip;
    last_to_host_ = to.host;
  }
  co_return co_await WriteToEndpoint(from, asio::ip::udp::endpoint(last_to_ip_, to.port));
}

namespace {

// Whether the kernel cuts segmentation-offload sends back into datagrams. A
// kernel without it would ignore the option and send one long datagram, so
// it is asked once before the first such send.
bool KernelOffloads(int fd) {
  // The first caller's socket answers for the whole process, since support belongs to the kernel
  // and not to one socket.
  static const bool yes = [fd] {
    int v = 0;
    socklen_t len = sizeof v;
    return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
  }();
  return yes;
}

}  // namespace

// Works in rounds: build up to 64 headers, merging runs where offload is allowed, then send them
// until the round is used up or must be rebuilt. `entries` remembers which datagrams each header
// carries, so that results can be counted and a refused run found again in `batch`. Only the first
// failure is kept, and it is returned only if no datagram was sent at all.
Task<Result<BatchSent>> UdpConn::WriteBatch(std::span<const OutDatagram> batch) {
  // One round is at most this many datagrams; one offload send at most
  // kMaxSegments of them (the kernel's bound) and an IPv4 datagram's payload.
  constexpr std::size_t kRound = 64, kMaxSegments = 64, kMaxOffloadBytes = 65507;
  struct Entry {
    std::size_t first = 0, count = 0, bytes = 0;
  };
  std::array<mmsghdr, kRound> msgs;
  std::array<iovec, kRound> iov;
  std::array<asio::ip::udp::endpoint, kRound> eps;
  std::array<Entry, kRound> entries;
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::array<Control, kRound> controls;
  BatchSent sent;
  std::optional<Error> first;
  auto refuse = [&](Error e) {
    if (!first) first = std::move(e);
  };
  std::size_t at = 0;
  while (at < batch.size()) {
    if (closed_) {
      refuse(ErrClosed);
      break;
    }
    if (write_.Passed()) {
      refuse(ErrDeadlineExceeded);
      break;
    }
    const int fd = socket_.native_handle();
    const bool offload = offload_below_ > 0 && KernelOffloads(fd);
    const std::size_t end = std::min(batch.size(), at + kRound);
    std::size_t ne = 0, ni = 0;
    for (std::size_t i = at; i < end;) {
      const OutDatagram& d = batch[i];
      if (last_to_host_.empty() || d.to->host != last_to_host_) {
        auto ip = ToAsioAddress(*d.to);
        if (!ip) {
          refuse(ip.error());
          ++i;
          continue;
        }
        last_to_ip_ = *ip;
        last_to_host_ = d.to->host;
      }
      Entry e{i, 1, d.data.size()};
      const std::size_t first_iov = ni;
      iov[ni++] = {const_cast<std::byte*>(d.data.data()), d.data.size()};
      const std::size_t seg = d.data.size();
      // Equal datagrams to one destination join into a run. With sizes 1200, 1200, 1200, 500, 1200
      // the first four form one entry of 4100 bytes; the 500 ends it, because the kernel cuts at a
      // fixed size and only the tail may be short, and the fifth starts a new entry.
      if (offload && seg > 0 && seg < offload_below_) {
        while (i + e.count < end && e.count < kMaxSegments) {
          const OutDatagram& n = batch[i + e.count];
          const std::size_t len = n.data.size();
          if (len == 0 || len > seg || e.bytes + len > kMaxOffloadBytes) break;
          if (n.to->port != d.to->port || n.to->host != d.to->host) break;
          iov[ni++] = {const_cast<std::byte*>(n.data.data()), len};
          ++e.count;
          e.bytes += len;
          if (len < seg) break;  // only the run's last may be shorter
        }
      }
      eps[ne] = asio::ip::udp::endpoint(last_to_ip_, d.to->port);
      mmsghdr& m = msgs[ne];
      m = {};
      m.msg_hdr.msg_name = eps[ne].data();
      m.msg_hdr.msg_namelen = static_cast<socklen_t>(eps[ne].size());
      m.msg_hdr.msg_iov = &iov[first_iov];
      m.msg_hdr.msg_iovlen = e.count;
      if (e.count > 1) {
        m.msg_hdr.msg_control = controls[ne].bytes;
        m.msg_hdr.msg_controllen = sizeof controls[ne].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Fits 16 bits: an entry gets a second datagram only if the total stays within 65507
        // bytes, so `seg` is below that.
        const auto size = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      entries[ne++] = e;
      i += e.count;
    }
    std::size_t next = end;
    bool stop = false;
    for (std::size_t k = 0; k < ne;) {
      // May send fewer than asked, in which case `k` moves past those sent. An error always
      // concerns the message at `k`, since `sendmmsg` reports one only when its first message
      // fails.
      const int r = ::sendmmsg(fd, &msgs[k], static_cast<unsigned>(ne - k), 0);
      if (r > 0) {
        for (std::size_t j = k; j < k + static_cast<std::size_t>(r); ++j) {
          sent.datagrams += entries[j].count;
          sent.bytes += entries[j].bytes;
        }
        k += static_cast<std::size_t>(r);
        continue;
      }
      const int code = errno;
      if (code == EINTR) continue;
      if (code == EAGAIN || code == EWOULDBLOCK) {
        if (auto ready = co_await write_.WaitReady(socket_, asio::socket_base::wait_write, closed_); !ready) {
          refuse(ready.error());
          stop = true;
          break;
        }
        continue;
      }
      if (entries[k].count > 1) {
        // The kernel would not offload this run: send it and the rest of the
        // round again, datagram by datagram where the size was the reason.
        const std::size_t seg = batch[entries[k].first].data.size();
        // The limit always drops below what let this run form, so the rebuilt round can't repeat
        // it. After a size refusal at 1200 the limit is 1200, and runs of 1000 may still form; any
        // other error sets 0 and ends offload on this socket.
        offload_below_ = (code == EINVAL || code == EMSGSIZE) ? std::min(offload_below_, seg) : 0;
        // Entries before `k` are already sent and counted, so the next round starts at this run's
        // first datagram and nothing goes twice.
        next = entries[k].first;
        break;
      }
      refuse(write_.Map(boost::system::error_code(code, boost::system::system_category()), closed_));  // lost; the rest go on
      ++k;
    }
    if (stop) break;
    at = next;
  }
  if (sent.datagrams == 0 && first) co_return Fail(*first);
  co_return sent;
}

// `to` is taken by value, so it lives in the coroutine frame while the asynchronous send is
// pending.
Task<Result<std::size_t>> UdpConn::WriteToEndpoint(std::span<const std::byte> from, asio::ip::udp::endpoint to) {
  if (closed_) co_return Fail(ErrClosed);
  if (write_.Passed()) co_return Fail(ErrDeadlineExceeded);
  // A datagram socket almost always has room: send at once, and wait only
  // when the kernel says so.
  boost::system::error_code ec;
  std::size_t n = socket_.send_to(asio::buffer(from.data(), from.size()), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto pending = write_.Begin();
    std::tie(ec, n) = co_await socket_.async_send_to(asio::buffer(from.data(), from.size()), to, write_.Token());
  }
  if (ec) co_return Fail(write_.Map(ec, closed_));
  co_return n;
}

// The shared lock lets several threads send at once while keeping out whoever would close or
// replace the descriptor. An interrupted call is also reported as nothing sent, leaving the retry
// to the caller.
std::optional<Result<std::size_t>> UdpConn::SendNow(std::span<const std::byte> from,
                                                    const asio::ip::udp::endpoint& to) {
  std::shared_lock lock(close_mu_);
  if (closed_ || !socket_.is_open()) return Result<std::size_t>(Fail(ErrClosed));
  const ssize_t n = ::sendto(socket_.native_handle(), from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                             static_cast<socklen_t>(to.size()));
  if (n >= 0) return Result<std::size_t>(static_cast<std::size_t>(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return Result<std::size_t>(Fail(Error::FromCode(boost::system::error_code(errno, boost::system::system_category()))));
}

Task<Result<void>> UdpConn::WaitReadable() {
  return read_.WaitReady(socket_, asio::socket_base::wait_read, closed_);
}

Result<void> UdpConn::CheckRead() const {
  if (closed_) return Fail(ErrClosed);
  if (read_.Passed()) return Fail(ErrDeadlineExceeded);
  return {};
}

int UdpConn::NativeHandle() { return closed_ ? -1 : socket_.native_handle(); }

// `closed_` stays false and the descriptor number stays with `socket_`, so the later `Close` still
// runs and closes the replacement. `dup3` swaps the socket behind the number in one step, so no
// other open can take that number in between.
void UdpConn::ReleaseAddress() {
  std::shared_ptr<void> held;  // let go once the address is free, outside the lock
  std::unique_lock lock(close_mu_);
  if (closed_ || !socket_.is_open()) return;
  held = std::move(held_);
  const int fd = socket_.native_handle();
  // Stands in as the family if the kernel doesn't answer the query below.
  int domain = AF_INET;
  socklen_t len = sizeof domain;
  (void)::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
  const int spare = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (spare < 0) return;  // the close on the owner frees it instead
  // Shut for sending: a reply the owner still sends fails instead of leaving
  // from a new port. Reading stays open, so a read finds nothing rather than
  // an end.
  (void)::shutdown(spare, SHUT_WR);
  (void)::dup3(spare, fd, O_CLOEXEC);
  ::close(spare);
}

Result<void> UdpConn::Close() {
  // Declared before the lock, so it is destroyed after the unlock, and whatever the token's
  // destructor does runs without `close_mu_` held.
  std::shared_ptr<void> held;
  std::unique_lock lock(close_mu_);
  held = std::move(held_);
  if (auto ec = CloseOnce(socket_, closed_, read_, write_); !ec) return Fail(ec.error());
  return {};
}

// Needs no sender address, as the kernel delivers only the connected peer's datagrams. A count of
// 0 is an empty datagram, not the end of a stream.
Task<Result<std::size_t>> ConnectedUdpConn::Read(std::span<std::byte> into) {
  if (closed_) co_return Fail(ErrClosed);
  if (read_.Passed()) co_return Fail(ErrDeadlineExceeded);
  auto pending = read_.Begin();
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(into.data(), into.size()), read_.Token());
  if (ec) co_return Fail(read_.Map(ec, closed_));
  co_return n;
}

// Each call sends one datagram, so the bounds of `from` are the bounds the peer sees.
Task<Result<std::size_t>> ConnectedUdpConn::Write(std::span<const std::byte> from) {
  if (closed_) co_return Fail(ErrClosed);
  if (write_.Passed()) co_return Fail(ErrDeadlineExceeded);
  auto pending = write_.Begin();
  auto [ec, n] = co_await socket_.async_send(asio::buffer(from.data(), from.size()), write_.Token());
  if (ec) co_return Fail(write_.Map(ec, closed_));
  co_return n;
}

Task<Result<void>> ConnectedUdpConn::WaitWritable() {
  return write_.WaitReady(socket_, asio::socket_base::wait_write, closed_);
}

Result<void> ConnectedUdpConn::Close() {
  if (auto ec = CloseSocket(); !ec) return Fail(ec.error());
  return {};
}

}  // namespace zentra::common::net::socket
