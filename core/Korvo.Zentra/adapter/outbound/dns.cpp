// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/dns.h"

#include <atomic>
#include <cstring>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/direct.h"
#include "common/buf/buffer.h"
#include "common/net/deadline/pipe.h"
#include "common/structure/fields.h"
#include "component/dnsrelay/dnsrelay.h"
#include "log/log.h"

namespace zentra::adapter::outbound {
namespace {

using common::net::Addr;
using common::net::Deadline;
using common::net::ErrClosed;
using namespace std::chrono_literals;

// Limits a single query; closing the connection can end it sooner.
inline constexpr auto kAnswerTimeout = 5s;

// The parse result is used unchecked because the text is a fixed, valid address.
const common::netip::Addr& DnsHijackIP() {
  static const auto ip = *common::netip::ParseAddr("127.0.0.2");
  return ip;
}

// One answer: its bytes live in `buf` (a pooled block, given back when the
// packet goes), reported as coming from `addr`.
struct dnsPacket {
  common::buf::Buffer buf;
  Addr addr;
};
using dnsPacketPtr = std::shared_ptr<dnsPacket>;

// What the connection and its answer tasks share.
struct dnsState {
  // The channel holds one finished answer; further ones wait in their tasks until a reader makes
  // room. The context hangs off the background one, so it lasts until `Close`, not just as long as
  // the call that opened the connection.
  explicit dnsState(const asio::any_io_executor& ex) : response(ex, 1) {
    std::tie(ctx, cancel) = context::WithCancel(context::Context::Background());
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code, dnsPacketPtr)> response;
  context::Context ctx = context::Context::Background();
  context::CancelFunc cancel;
  // Set once by `Close`; writers, readers and answer tasks check it to give up.
  std::atomic<bool> closed{false};
};

// Runs detached, so it owns its buffer and shares the state: the connection may be destroyed while
// the answer is still being worked out.
Task<void> Answer(std::shared_ptr<dnsState> s, common::buf::Buffer buf, Addr from) {
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = context::WithTimeout(ex, s->ctx, kAnswerTimeout);
  // Query and answer share one block and start at the same byte, so a handler that writes its
  // answer overwrites the query.
  const std::span<const std::byte> query = buf.Bytes();
  const std::span<std::byte> answer(buf.Bytes().data(), kDnsPacketSize);
  auto n = co_await component::dnsrelay::RelayDnsPacket(ctx, query, answer, kDnsPacketSize);
  cancel();
  // A failed or timed-out query sends the reader nothing, like a lost datagram.
  if (!n || s->closed.load()) co_return;  // the block goes back with `buf`
  // With `own` empty the answer already lies in our block; otherwise it is copied into a new block
  // of its exact size.
  if (n->own.empty()) {
    buf.Truncate(n->size);
  } else {
    buf = common::buf::Buffer::NewSize(n->own.size());
    buf.Write(n->own);
  }
  auto p = std::make_shared<dnsPacket>(dnsPacket{std::move(buf), std::move(from)});
  // The quick attempt fails while the slot is taken. It was given a copy of the pointer, so `p` is
  // still there for the waiting send.
  if (s->response.try_send(boost::system::error_code{}, p)) co_return;
  co_await s->response.async_send(boost::system::error_code{}, p, kAwait);
}

class dnsPacketConn final : public common::net::packet::EnhancePacketConn {
 public:
  explicit dnsPacketConn(const asio::any_io_executor& ex) : s_(std::make_shared<dnsState>(ex)) {}
  // Dropping the connection without `Close` must still end its pending answer tasks.
  ~dnsPacketConn() override { (void)Close(); }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> q, const Addr& to) override {
    if (s_->closed.load()) co_return Fail(ErrClosed);
    // Reported as sent in full: 2049 bytes return 2049 but start no task, while 2048 still go
    // through.
    if (q.size() > kDnsPacketSize) co_return q.size();
    // Full size even for a short query, since `Answer` offers the whole block for the reply.
    auto buf = common::buf::Buffer::NewSize(kDnsPacketSize);
    buf.Write(q);  // the caller may reuse its bytes at once
    auto ex = co_await asio::this_coro::executor;
    // Not awaited, so several queries can be in progress and their answers may arrive in another
    // order.
    asio::co_spawn(ex, Answer(s_, std::move(buf), to), asio::detached);
    co_return q.size();
  }

  Task<Result<common::net::Received>> ReadFrom(std::span<std::byte> into) override {
    auto p = co_await Next();
    if (!p) co_return Fail(ErrClosed);
    const auto bytes = p->buf.Bytes();
    // What does not fit is lost: a 300-byte answer read into 100 bytes gives the first 100.
    const std::size_t n = std::min(bytes.size(), into.size());
    std::memcpy(into.data(), bytes.data(), n);
    co_return common::net::Received{n, p->addr};
  }

  Task<common::net::packet::WaitRead> WaitReadFrom() override {
    common::net::packet::WaitRead out;
    auto p = co_await Next();
    if (!p) {
      out.err = ErrClosed;
      co_return out;
    }
    // Take the view before the buffer moves into `put`, which then owns the block; the data must
    // not be used after `put` has run.
    out.data = p->buf.Bytes();
    out.addr = p->addr;
    out.put = common::net::packet::PutFunc(std::move(p->buf));
    co_return out;
  }

  Result<void> Close() override {
    // Only the first call does the work, so the destructor may follow an explicit `Close`.
    if (s_->closed.exchange(true)) return {};
    // The flag is already set, so whoever wakes up sees a closed connection. Cancelling the
    // context ends running look-ups, closing the channel refuses new sends, and cancelling it
    // wakes the waiting reader and senders.
    s_->cancel();
    s_->response.close();
    s_->response.cancel();
    // Answers still queued go with their blocks.
    while (s_->response.try_receive([](boost::system::error_code, dnsPacketPtr) {})) {
    }
    return {};
  }
  Addr LocalAddr() const override { return {"udp", "127.0.0.1", 53}; }
  // Deadlines are accepted without effect: a read waits until an answer comes or the connection
  // closes.
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }

 private:
  // The next answer, or null once the connection is closed.
  Task<dnsPacketPtr> Next() {
    if (s_->closed.load()) co_return nullptr;
    // Holds the channel while the read is suspended; the connection may be destroyed meanwhile,
    // and `this` is not touched after the wait.
    auto keep = s_;
    auto [ec, p] = co_await keep->response.async_receive(kAwait);
    if (ec || keep->closed.load()) co_return nullptr;
    co_return p;
  }

  std::shared_ptr<dnsState> s_;
};

// Serves DNS over one pipe end until its reads fail.
Task<void> ServeStream(common::net::ConnPtr end) {
  // The stream outlives the dial, so it does not use the dial's context.
  const auto ctx = context::Context::Background();
  auto r = co_await component::dnsrelay::RelayDnsConn(ctx, *end, std::chrono::milliseconds(0));
  if (!r) {
    if (r.error().Is(component::dnsrelay::ErrNoHandler)) {
      log::Warnln("[DNS] dns adapter stream: {}", r.error());
    } else {
      log::Debugln("[DNS] dns adapter stream ended: {}", r.error());
    }
  }
  (void)end->Close();
}

}  // namespace

Task<Result<constant::ConnPtr>> Dns::DialContext(const context::Context&, const constant::Metadata&) {
  auto ex = co_await asio::this_coro::executor;
  auto [ours, served] = common::net::deadline::Pipe(ex);
  // The dial does not wait for the handler, so a missing one shows only later, when the served end
  // is closed.
  asio::co_spawn(ex, ServeStream(std::move(served)), asio::detached);
  co_return NewConn(ex, std::move(ours), *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(const context::Context&, const constant::Metadata& m) {
  log::Debugln("[DNS] hijack udp:{} from {}", m.RemoteAddress(),
               common::netip::AddrPort(m.SrcIP.Unmap(), m.SrcPort).String());
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(ex, std::make_unique<dnsPacketConn>(ex), *this);
}

Task<Result<void>> Dns::ResolveUDP(const context::Context&, constant::Metadata& m) {
  if (!m.DstIP.IsValid()) m.DstIP = DnsHijackIP();
  co_return Result<void>{};
}

const common::structure::FieldTable<DnsOption>& DnsOption::Fields() {
  static const common::structure::FieldTable<DnsOption> t{
      common::structure::F<&DnsOption::Name>("Name", {{"proxy", "name"}}),
      common::structure::F<&DnsOption::Basic>("BasicOption", {{"proxy", ",squash"}}),
  };
  return t;
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o) {
  return std::make_shared<Dns>(BasicBaseOption(o.Name, constant::AdapterType::Dns, o.Basic));
}

}  // namespace zentra::adapter::outbound
