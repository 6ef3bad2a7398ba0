// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dns/relay.h"

#include <cstring>

#include "dns/client.h"

namespace zentra::dns {
namespace {

constexpr auto kServeTimeout = std::chrono::seconds(5);

// One Read may bring fewer bytes than asked for, so this loops until the span is full. An empty
// span succeeds without reading; after a failure the span may be partly filled.
Task<Result<void>> ReadExactly(common::net::Conn& c, std::span<std::byte> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = co_await c.Read(into.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<Msg>> ServeLocal(const context::Context& ctx, const Msg& q) {
  return component::dnsrelay::ServeMsg(ctx, q);
}

}  // namespace

Task<Result<msg::Bytes>> AnswerBytes(const context::Context& ctx, std::span<const std::byte> query, std::size_t limit,
                                     const ServeFn& serve) {
  auto q = msg::Unpack(query);
  if (!q) co_return Fail(q.error());
  auto served = co_await serve(ctx, *q);
  Msg reply;
  if (!served) {
    reply.SetRcode(*q, msg::RcodeServerFailure);
  } else {
    reply = std::move(*served);
    // SetReply puts the query's own ID over the handler's, for example 78 over 999, but it also
    // resets the response code. Saving the code keeps a handler's NXDOMAIN from turning into a
    // success.
    const std::uint16_t rcode = reply.Hdr.Rcode;
    reply.SetReply(*q);
    reply.Hdr.Rcode = rcode;
  }
  reply.Compress = true;
  co_return limit > 0 ? msg::PackTruncated(reply, limit) : msg::Pack(reply);
}

Task<Result<void>> ServeStream(const context::Context& ctx, common::net::Conn& conn,
                               std::chrono::milliseconds read_timeout, ServeFn serve) {
  std::vector<std::byte> buf(kMaxStreamQuery);
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    // Set anew for each query, so the time covers one length prefix and its body together, not the
    // whole connection.
    if (read_timeout.count() > 0) (void)conn.SetReadDeadline(common::net::Clock::now() + read_timeout);
    std::array<std::byte, 2> len{};
    if (!co_await ReadExactly(conn, len)) co_return Result<void>{};
    // The length is big-endian: 0x4e 0x20 gives 20000, which is over kMaxStreamQuery and ends the
    // stream before any of the body is read.
    const std::size_t n = std::to_integer<std::size_t>(len[0]) << 8 | std::to_integer<std::size_t>(len[1]);
    if (n > kMaxStreamQuery) co_return Result<void>{};
    // A view into the one shared buffer. That works because each query is answered in full before
    // the next is read, which also keeps the answers in order.
    const std::span<std::byte> query(buf.data(), n);
    if (!co_await ReadExactly(conn, query)) co_return Result<void>{};
    auto [c, cancel] = context::WithTimeout(ex, ctx, kServeTimeout);
    auto answer = co_await AnswerBytes(c, query, 0, serve);
    cancel();
    if (!answer) co_return Fail(answer.error());
    const auto size = static_cast<std::uint16_t>(answer->size());
    // The prefix goes in front of the answer so that a single Write carries both; 300 bytes give
    // 0x01 0x2c.
    answer->insert(answer->begin(), {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    auto w = co_await conn.Write(std::as_bytes(std::span(*answer)));
    if (!w) co_return Fail(w.error());
  }
}

namespace {

class LocalRelay final : public component::dnsrelay::Relay {
 public:
  Task<Result<component::dnsrelay::PacketAnswer>> RelayDnsPacket(const context::Context& ctx,
                                                                 std::span<const std::byte> query,
                                                                 std::span<std::byte> answer,
                                                                 std::size_t limit) override {
    auto packed = co_await AnswerBytes(ctx, query, limit, ServeLocal);
    if (!packed) co_return Fail(packed.error());
    component::dnsrelay::PacketAnswer out{packed->size(), {}};
    // An answer larger than the caller's buffer travels in `own`; otherwise `own` stays empty,
    // which tells the caller to look in its buffer.
    if (packed->size() > answer.size()) {
      const auto bytes = std::as_bytes(std::span(*packed));
      out.own.assign(bytes.begin(), bytes.end());
    } else {
      std::memcpy(answer.data(), packed->data(), packed->size());
    }
    co_return out;
  }

  Task<Result<void>> RelayDnsConn(const context::Context& ctx, common::net::Conn& conn,
                                  std::chrono::milliseconds read_timeout) override {
    auto out = co_await ServeStream(ctx, conn, read_timeout, ServeLocal);
    (void)conn.Close();
    co_return out;
  }

};

}  // namespace

component::dnsrelay::RelayPtr NewLocalRelay() { return std::make_shared<LocalRelay>(); }

}  // namespace zentra::dns
