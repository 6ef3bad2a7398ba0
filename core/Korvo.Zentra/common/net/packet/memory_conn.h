#pragma once
// In-memory packet connections for tests: datagrams are queued by the test and
// read by the connection's user; what the user sends is recorded. One comes
// with the buffer operations and, when asked, a read waiter; one adds the
// zero-copy read, counting the blocks it hands out and gets back. Reads honour
// the read deadline set on the connection itself.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "common/net/packet/packet.h"

namespace zentra::common::net::packet {

class MemoryPacketConn : public virtual PacketConn {
 public:
  struct Datagram {
    std::string bytes;
    buf::SocksAddr from;
  };

  explicit MemoryPacketConn(const asio::any_io_executor& ex) : wake_(ex) {}

  /// Queues a datagram for the next read and wakes a waiting reader.
  void Push(std::string bytes, buf::SocksAddr from) {
    queue_.push_back({std::move(bytes), std::move(from)});
    wake_.cancel();
  }

  Task<Result<Received>> ReadFrom(std::span<std::byte> into) override {
    auto d = co_await Next();
    if (!d) co_return Fail(d.error());
    const std::size_t n = std::min(into.size(), d->bytes.size());
    std::memcpy(into.data(), d->bytes.data(), n);
    co_return Received{n, d->from.ToAddr("udp")};
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override {
    if (closed_) co_return Fail(ErrClosed);
    sent.push_back({std::string(reinterpret_cast<const char*>(from.data()), from.size()), buf::SocksAddr::FromAddr(to)});
    co_return from.size();
  }
  Result<void> Close() override {
    closed_ = true;
    wake_.cancel();
    return {};
  }
  Addr LocalAddr() const override { return local; }
  Result<void> SetDeadline(Deadline at) override { return SetReadDeadline(at); }
  Result<void> SetReadDeadline(Deadline at) override {
    ++read_deadlines_set;
    read_deadline_ = at;
    wake_.cancel();
    return {};
  }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

  /// Datagrams queued and not yet read.
  std::size_t Queued() const { return queue_.size(); }
  /// Reads waiting for a datagram now.
  int waiting = 0;
  /// Calls that set a deadline on this connection itself.
  int read_deadlines_set = 0;
  std::vector<Datagram> sent;
  Addr local{"udp", "127.0.0.1", 7};

 protected:
  /// The next queued datagram, waiting for one; fails once closed or past
  /// the read deadline.
  Task<Result<Datagram>> Next() {
    ++waiting;
    while (queue_.empty() && !closed_) {
      if (read_deadline_ != kNoDeadline && Clock::now() >= read_deadline_) break;
      wake_.expires_at(read_deadline_ != kNoDeadline ? read_deadline_ : asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kAwait);
    }
    --waiting;
    if (closed_) co_return Fail(ErrClosed);
    if (queue_.empty()) co_return Fail(ErrDeadlineExceeded);
    Datagram d = std::move(queue_.front());
    queue_.pop_front();
    co_return d;
  }

 private:
  asio::steady_timer wake_;
  std::deque<Datagram> queue_;
  bool closed_ = false;
  Deadline read_deadline_ = kNoDeadline;
};

class MemoryBufferPacketConn : public MemoryPacketConn,
                                     public buf::BufferPacketConn,
                                     public buf::PacketReadWaiterCreator {
 public:
  MemoryBufferPacketConn(const asio::any_io_executor& ex, bool with_waiter)
      : MemoryPacketConn(ex), with_waiter_(with_waiter) {}

  Task<Result<buf::SocksAddr>> ReadPacket(buf::Buffer& b) override {
    auto d = co_await Next();
    if (!d) co_return Fail(d.error());
    b.Write(std::as_bytes(std::span(d->bytes.data(), d->bytes.size())));
    co_return d->from;
  }
  Task<Result<void>> WritePacket(buf::Buffer b, const buf::SocksAddr& to) override {
    sent.push_back({std::string(reinterpret_cast<const char*>(b.Bytes().data()), b.Len()), to});
    co_return Result<void>{};
  }
  buf::PacketReadWaiterPtr CreateReadWaiter() override {
    if (!with_waiter_) return nullptr;
    return std::make_unique<Waiter>(*this);
  }

  int waiter_reads = 0;

 private:
  class Waiter final : public buf::PacketReadWaiter {
   public:
    explicit Waiter(MemoryBufferPacketConn& c) : c_(c) {}
    bool InitializeReadWaiter(buf::ReadWaitOptions options) override {
      options_ = options;
      return false;
    }
    Task<Result<buf::Packet>> WaitReadPacket() override {
      auto d = co_await c_.Next();
      if (!d) co_return Fail(d.error());
      ++c_.waiter_reads;
      buf::Buffer b = options_.NewBuffer(d->bytes.size() + 1);
      b.Write(std::as_bytes(std::span(d->bytes.data(), d->bytes.size())));
      co_return buf::Packet{std::move(b), d->from};
    }

   private:
    MemoryBufferPacketConn& c_;
    buf::ReadWaitOptions options_;
  };
  bool with_waiter_;
};

/// Blocks handed out by a zero-copy read and given back; shared, so that
/// they can be counted after the connection is gone.
struct BlockCounts {
  int handed = 0;
  int released = 0;
};

/// Every read style: plain, packet buffers, a read waiter, and the zero-copy
/// read, whose release functions are counted.
class MemoryEveryReadConn final : public MemoryBufferPacketConn, public EnhancePacketConn {
 public:
  explicit MemoryEveryReadConn(const asio::any_io_executor& ex) : MemoryBufferPacketConn(ex, true) {}

  Task<WaitRead> WaitReadFrom() override {
    WaitRead out;
    auto d = co_await Next();
    if (!d) {
      out.err = d.error();
      co_return out;
    }
    out.addr = d->from.ToAddr("udp");
    if (d->bytes.empty()) co_return out;
    auto block = std::make_shared<buf::Buffer>(buf::Buffer::NewSize(d->bytes.size()));
    block->Write(std::as_bytes(std::span(d->bytes.data(), d->bytes.size())));
    out.data = block->Bytes();
    ++counts->handed;
    out.put = PutFunc(std::function<void()>([c = counts, block]() mutable {
      ++c->released;
      block.reset();
    }));
    co_return out;
  }

  std::shared_ptr<BlockCounts> counts = std::make_shared<BlockCounts>();
};

/// Lets the other tasks of this executor run until `done` holds: for what
/// they bring about without a timer (a read that takes a queued datagram, a
/// woken wait that returns).
template <class Done>
Task<void> Until(Done done) {
  auto ex = co_await asio::this_coro::executor;
  while (!done()) co_await asio::post(ex, kAwait);
}

}  // namespace zentra::common::net::packet
