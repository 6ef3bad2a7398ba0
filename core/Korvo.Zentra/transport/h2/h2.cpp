/*
 * Carries one byte stream inside a single HTTP/2 request. StreamH2Conn builds the session and
 * wraps it in an H2Conn, and the request itself waits until Read or Write finds no stream and
 * calls Establish. Establish, CloseWrite and Close coordinate through stream_ and the three flags
 * beside it. Close leaves the slow part of the teardown to a detached ShutDown, which holds its
 * own reference to the session and can outlive the H2Conn.
 */
#include "transport/h2/h2.h"

#include <cstring>
#include <utility>

#include "common/utils/uuid.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::h2 {

namespace http2 = common::http2;

namespace {

// n is the divisor and must not be zero; Establish rejects an empty host list before calling. With
// three hosts, a random value of 10 gives index 1.
std::size_t Pick(std::size_t n) {
  std::byte b[8] = {};
  common::utils::UnsafeRandRead(b);
  std::uint64_t v;
  std::memcpy(&v, b, 8);
  return static_cast<std::size_t>(v % n);
}

}  // namespace

H2Conn::H2Conn(const asio::any_io_executor& ex, std::shared_ptr<http2::Session> session,
               std::shared_ptr<const H2Config> cfg)
    : ex_(ex), session_(std::move(session)), cfg_(std::move(cfg)) {}

H2Conn::~H2Conn() {
  // After Close, a spawned ShutDown may still be waiting on the session, so it is closed here only
  // if Close never ran.
  if (!closed_) session_->Close();
}

Task<Result<void>> H2Conn::Establish() {
  // A first read and a first write that meet send one request.
  if (establishing_) {
    net::deadline::Parker parker(ex_, {&established_});
    while (establishing_) co_await parker.Park();
    // No stream at this point means the awaited request failed, so this caller goes on to try one
    // itself.
    if (stream_) co_return Result<void>{};
  }
  if (closed_) co_return Fail(net::ErrClosed);
  if (cfg_->Hosts.empty()) co_return Fail(ErrNoHosts);
  establishing_ = true;
  const std::string& host = cfg_->Hosts[Pick(cfg_->Hosts.size())];
  // HTTP/2 requires the pseudo-headers, those starting with a colon, to come before ordinary
  // fields.
  const http2::Headers headers{{":method", "PUT"},
                               {":scheme", "https"},
                               {":authority", host},
                               {":path", cfg_->Path.empty() ? "/" : cfg_->Path},
                               {"accept-encoding", "identity"}};
  auto st = co_await session_->Request(headers);
  // Reset before the result is checked, so that a failed request releases the waiters too.
  establishing_ = false;
  established_.NotifyAll();
  if (!st) co_return Fail(st.error());
  stream_ = std::move(*st);
  // A CloseWrite that ran before the stream existed could only set the flag; its half-close is
  // applied here.
  if (write_shut_) stream_->CloseWrite();
  co_return Result<void>{};
}

Task<Result<std::size_t>> H2Conn::Write(std::span<const std::byte> from) {
  if (closed_ || write_shut_) co_return Fail(net::ErrClosed);
  if (!stream_) {
    if (auto r = co_await Establish(); !r) co_return Fail(r.error());
  }
  if (auto w = co_await stream_->Write(from); !w) co_return Fail(w.error());
  co_return from.size();
}

Task<Result<std::size_t>> H2Conn::Read(std::span<std::byte> into) {
  if (closed_) co_return Fail(net::ErrClosed);
  if (!stream_) {
    if (auto r = co_await Establish(); !r) co_return Fail(r.error());
  }
  co_return co_await stream_->Read(into);
}

// Only the request body ends: the layers above (VMess, VLESS) find this
// layer when they half-close, not the TLS connection below, whose
// close-notify would end the whole HTTP/2 connection.
Result<void> H2Conn::CloseWrite() {
  if (closed_) return Fail(net::ErrClosed);
  if (std::exchange(write_shut_, true)) return {};
  if (stream_) stream_->CloseWrite();
  return {};
}

Task<void> H2Conn::ShutDown(std::shared_ptr<http2::Session> session) {
  session->Shutdown();
  auto ex = co_await asio::this_coro::executor;
  auto bound = std::make_shared<asio::steady_timer>(ex, kShutdownWait);
  auto watch = [](std::shared_ptr<asio::steady_timer> t, std::shared_ptr<http2::Session> s) -> Task<void> {
    auto [ec] = co_await t->async_wait(kAwait);
    // Cancelling the timer sets ec, so the forced close happens only when the full wait ran out.
    if (!ec) s->Close();
  };
  asio::co_spawn(ex, watch(bound, session), asio::detached);
  co_await session->Wait();
  bound->cancel();
  session->Close();
}

Result<void> H2Conn::Close() {
  if (closed_) return {};
  closed_ = true;
  if (stream_) stream_->CloseWrite();
  if (!stream_) {
    session_->Close();
    return {};
  }
  // Close is not a coroutine and cannot wait, so the task gets its own session reference and the
  // caller may destroy this object right away.
  asio::co_spawn(ex_, ShutDown(session_), asio::detached);
  return {};
}

Task<Result<net::ConnPtr>> StreamH2Conn(const context::Context& ctx, net::ConnPtr conn, H2Config cfg) {
  if (auto err = ctx.Err()) {
    (void)conn->Close();
    co_return Fail(*err);
  }
  auto ex = co_await asio::this_coro::executor;
  auto session = http2::Session::Client(ex, std::move(conn));
  if (!session) co_return Fail(session.error());
  co_return net::ConnPtr(
      std::make_unique<H2Conn>(ex, std::move(*session), std::make_shared<const H2Config>(std::move(cfg))));
}

}  // namespace zentra::transport::h2
