/*
 * Gives the TUIC clients their shared QUIC pieces: the test for errors that end a connection, the
 * choice of congestion algorithm, and a stream wrapped as a `net::Conn`. The wrapper forwards
 * reads, writes and deadlines to the stream, and its first `Close` ends both directions and then
 * runs the hook through which the maker learns that the stream is gone.
 */
#include "transport/tuic/common/client.h"

#include "common/coro/owned.h"

namespace zentra::transport::tuic {

// An error outside this list leaves the connection in use, since `ClientBase::Defer` drops a link
// only when this returns true.
bool IsConnectionError(const Error& err) {
  return err.Is(quic::ErrApplicationClosed) || err.Is(quic::ErrTransportClosed) || net::IsTimeout(err) ||
         err.Is(quic::ErrStatelessReset) || err.Is(quic::ErrTransportGone) || err.Is(common::coro::ErrOwnerGone) ||
         err.Is(net::ErrClosed);
}

namespace {

class StreamConn final : public net::Conn, public net::HalfCloser, public net::Wrapper {
 public:
  StreamConn(quic::StreamPtr s, net::Addr local, net::Addr remote, std::function<void()> on_close)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)), on_close_(std::move(on_close)) {}
  // Dropping the connection without closing it still runs the hook, so a count held for the stream
  // is given back.
  ~StreamConn() override { (void)Close(); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return s_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return s_->Write(from); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  Result<void> Close() override {
    if (closed_) return close_result_;
    // Set first, so a `Close` reached again from the hook returns instead of shutting the stream
    // down twice.
    closed_ = true;
    (void)s_->SetWriteDeadline(net::Clock::now());
    // The end of stream first: the transport takes our read shutdown as the
    // end of writing too, and would send no FIN after it.
    close_result_ = s_->CloseWrite();
    s_->CancelRead(0);
    // The hook is moved out before it runs, so whatever it captured is freed at close and not when
    // this object dies.
    if (on_close_) std::exchange(on_close_, nullptr)();
    return close_result_;
  }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(net::Deadline at) override { return s_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return s_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return s_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return s_.get(); }

 private:
  quic::StreamPtr s_;
  net::Addr local_, remote_;
  std::function<void()> on_close_;
  bool closed_ = false;
  Result<void> close_result_;
};

}  // namespace

// Names match exactly, case included: "BBR" takes no branch and `config.congestion` keeps its
// value.
void SelectController(std::string_view name, quic::Config& config) {
  if (name == "cubic") config.congestion = quic::CongestionAlgo::kCubic;
  else if (name == "new_reno") config.congestion = quic::CongestionAlgo::kReno;
  else if (name == "bbr" || name == "bbr_zentra_v2") config.congestion = quic::CongestionAlgo::kBbr2;
  else if (name == "bbr_zentra_v1") config.congestion = quic::CongestionAlgo::kBbr;
}

net::ConnPtr NewStreamConn(quic::StreamPtr stream, net::Addr local, net::Addr remote,
                           std::function<void()> on_close) {
  return std::make_unique<StreamConn>(std::move(stream), std::move(local), std::move(remote), std::move(on_close));
}

}  // namespace zentra::transport::tuic
