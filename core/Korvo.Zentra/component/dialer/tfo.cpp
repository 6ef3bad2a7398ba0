/*
 * Puts off a TCP dial until there is data to send. DialTFO returns a wrapper at once. Its first
 * Write runs DialSocket, sends the bytes through the new connection, and only after that succeeds
 * stores it in conn_ and cancels the dialed_ timer, which wakes a waiting Read. From then on
 * reads, writes and deadlines go straight to conn_.
 */
#include "component/dialer/tfo.h"

#include "common/net/deadline/pipe.h"

namespace zentra::component::dialer {

namespace net = common::net;

namespace {

class TfoConn final : public net::Conn,
                      public net::Wrapper,
                      public net::HandshakeWaiter,
                      public net::ReplaceableReader,
                      public net::ReplaceableWriter {
 public:
  TfoConn(const asio::any_io_executor& ex, SocketDialer d, std::string network, AddrPort to)
      : d_(std::move(d)), network_(std::move(network)), to_(std::move(to)), dialed_(ex) {
    d_.fastOpen = true;
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), kTfoDialWindow);
    ctx_ = ctx;
    cancel_ = cancel;
    dialed_.expires_at(net::Clock::now() + kTfoDialWindow);
  }
  ~TfoConn() override { cancel_(); }

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (closed_) co_return Fail(net::deadline::ErrClosedPipe);
    if (conn_) co_return co_await conn_->Write(from);
    auto conn = co_await DialSocket(ctx_, network_, to_, d_);
    if (!conn) co_return Fail(conn.error());
    // Close may run while the dial is suspended. It cannot reach this connection, which is not in
    // conn_ yet, so it is closed here.
    if (closed_) {
      (void)(*conn)->Close();
      co_return Fail(net::deadline::ErrClosedPipe);
    }
    // With Fast Open the kernel puts these bytes into the SYN.
    auto n = co_await (*conn)->Write(from);
    // conn_ stays null on failure, so a later Write dials afresh for as long as ctx_ has not
    // ended.
    if (!n) co_return Fail(n.error());
    conn_ = std::move(*conn);
    dialed_.cancel();
    co_return n;
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (closed_) co_return Fail(net::deadline::ErrClosedPipe);
    if (!conn_) {
      // The timer serves as a signal and its result is ignored: expiry and cancellation both end
      // the wait, and closed_ and conn_ tell them apart. A Read at 2 s resumes at 3 s if the first
      // write succeeds then; with no write it fails at 5 s.
      co_await dialed_.async_wait(kAwait);
      if (closed_) co_return Fail(ErrUnexpectedEOF);
      if (!conn_) co_return Fail(ErrUnexpectedEOF);
    }
    co_return co_await conn_->Read(into);
  }

  Result<void> Close() override {
    closed_ = true;
    // Ends a dial still in progress inside Write, through ctx_.
    cancel_();
    dialed_.cancel();
    if (conn_) return conn_->Close();
    return {};
  }

  net::Addr LocalAddr() const override { return conn_ ? conn_->LocalAddr() : net::Addr{"tcp", "", 0}; }
  net::Addr RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : net::Addr{"tcp", "", 0}; }
  Result<void> SetDeadline(net::Deadline at) override {
    if (!conn_) return {};
    // Both deadlines are attempted even if the first fails; the read side's error is returned
    // first.
    auto r = conn_->SetReadDeadline(at);
    auto w = conn_->SetWriteDeadline(at);
    return r ? w : r;
  }
  Result<void> SetReadDeadline(net::Deadline at) override { return conn_ ? conn_->SetReadDeadline(at) : Result<void>{}; }
  Result<void> SetWriteDeadline(net::Deadline at) override {
    return conn_ ? conn_->SetWriteDeadline(at) : Result<void>{};
  }

  net::Layer* Upstream() const override { return conn_.get(); }
  bool NeedHandshake() const override { return conn_ == nullptr; }
  // The deadline setters keep nothing before conn_ exists.
  bool NeedAdditionalReadDeadline() const override { return conn_ == nullptr; }
  // Going around this object earlier would skip the dial in Write and the wait in Read.
  bool ReaderReplaceable() const override { return conn_ != nullptr; }
  bool WriterReplaceable() const override { return conn_ != nullptr; }

 private:
  SocketDialer d_;
  std::string network_;
  AddrPort to_;
  context::Context ctx_{nullptr};
  context::CancelFunc cancel_;
  // Expires at the window's end; cancelled when the dial succeeds or on Close.
  asio::steady_timer dialed_;
  net::ConnPtr conn_;
  bool closed_ = false;
};

}  // namespace

net::ConnPtr DialTFO(const asio::any_io_executor& ex, SocketDialer d, std::string network, AddrPort to) {
  return std::make_unique<TfoConn>(ex, std::move(d), std::move(network), std::move(to));
}

}  // namespace zentra::component::dialer
