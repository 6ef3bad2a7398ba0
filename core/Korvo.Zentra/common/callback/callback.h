#pragma once
// Wrappers that let a component learn about a connection's life without owning
// its logic: one calls a function after the first write with that write's
// outcome; the others call a function once when the connection is first
// closed. Everything else forwards to the wrapped connection, which the
// wrapper owns.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "constant/forward_conn.h"

namespace zentra::common::callback {

namespace detail {

// Runs a function once; a caller that comes while it runs waits for it.
class RunOnce {
 public:
  explicit RunOnce(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() {
    std::call_once(once_, [this] {
      if (fn_) fn_();
    });
  }

 private:
  std::function<void()> fn_;
  std::once_flag once_;
};

}  // namespace detail

/// Calls `callback` once, after the first write, with its error (none on success).
class FirstWriteCallBackConn final : public constant::ForwardConn<constant::Conn>,
                                     public net::ReplaceableReader,
                                     public net::ReplaceableWriter {
 public:
  using Callback = std::function<void(std::optional<Error>)>;
  FirstWriteCallBackConn(constant::ConnPtr inner, Callback callback)
      : ForwardConn(std::move(inner)), callback_(std::move(callback)) {}

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    auto r = co_await inner_->Write(from);
    if (!written_.exchange(true, std::memory_order_acq_rel) && callback_) {
      callback_(r.has_value() ? std::nullopt : std::optional<Error>(r.error()));
    }
    co_return r;
  }
  bool ReaderReplaceable() const override { return true; }
  /// A copy routine must write through this layer until the first write.
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }

 private:
  Callback callback_;
  std::atomic<bool> written_{false};
};

/// Calls `on_close` once, on the first `Close`; every `Close` closes the
/// wrapped connection and returns its result.
class CloseCallbackConn final : public constant::ForwardConn<constant::Conn>,
                                public net::ReplaceableReader,
                                public net::ReplaceableWriter {
 public:
  CloseCallbackConn(constant::ConnPtr inner, std::function<void()> on_close)
      : ForwardConn(std::move(inner)), once_(std::move(on_close)) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  Result<void> Close() override {
    once_();
    return inner_->Close();
  }

 private:
  detail::RunOnce once_;
};

/// The packet form of `CloseCallbackConn`.
class CloseCallbackPacketConn final : public constant::ForwardConn<constant::PacketConn>,
                                      public net::ReplaceableReader,
                                      public net::ReplaceableWriter {
 public:
  CloseCallbackPacketConn(constant::PacketConnPtr inner, std::function<void()> on_close)
      : ForwardConn(std::move(inner)), once_(std::move(on_close)) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  /// The wrapped connection's own zero-copy read: the default reads into a
  /// block of the largest datagram's size and holds it for as long as the
  /// read waits, which a UDP session at rest would pay for as long as it lives.
  Task<net::packet::WaitRead> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Result<void> Close() override {
    once_();
    return inner_->Close();
  }

 private:
  detail::RunOnce once_;
};

inline constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr c, FirstWriteCallBackConn::Callback cb) {
  return std::make_unique<FirstWriteCallBackConn>(std::move(c), std::move(cb));
}
inline constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr c, std::function<void()> fn) {
  return std::make_unique<CloseCallbackConn>(std::move(c), std::move(fn));
}
inline constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr c, std::function<void()> fn) {
  return std::make_unique<CloseCallbackPacketConn>(std::move(c), std::move(fn));
}

}  // namespace zentra::common::callback
