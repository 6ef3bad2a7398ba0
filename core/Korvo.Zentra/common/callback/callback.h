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

#include "constant/adapters.h"

namespace zentra::common::callback {

namespace detail {

// Forwards every stream operation to `inner_`.
template <class Base>
class ForwardConn : public Base, public net::Wrapper, public net::ReplaceableReader, public net::ReplaceableWriter {
 public:
  explicit ForwardConn(std::unique_ptr<Base> inner) : inner_(std::move(inner)) {}
  net::Layer* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }

 protected:
  std::unique_ptr<Base> inner_;
};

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
class FirstWriteCallBackConn final : public detail::ForwardConn<constant::Conn> {
 public:
  using Callback = std::function<void(std::optional<Error>)>;
  FirstWriteCallBackConn(constant::ConnPtr inner, Callback callback)
      : ForwardConn(std::move(inner)), callback_(std::move(callback)) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    auto r = co_await inner_->Write(from);
    if (!written_.exchange(true, std::memory_order_acq_rel) && callback_) {
      callback_(r.has_value() ? std::nullopt : std::optional<Error>(r.error()));
    }
    co_return r;
  }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  /// A copy routine must write through this layer until the first write.
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }

 private:
  Callback callback_;
  std::atomic<bool> written_{false};
};

/// Calls `on_close` once, on the first `Close`; every `Close` closes the
/// wrapped connection and returns its result.
class CloseCallbackConn final : public detail::ForwardConn<constant::Conn> {
 public:
  CloseCallbackConn(constant::ConnPtr inner, std::function<void()> on_close)
      : ForwardConn(std::move(inner)), once_(std::move(on_close)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> Close() override {
    once_();
    return inner_->Close();
  }

 private:
  detail::RunOnce once_;
};

/// The packet form of `CloseCallbackConn`.
class CloseCallbackPacketConn final : public detail::ForwardConn<constant::PacketConn> {
 public:
  CloseCallbackPacketConn(constant::PacketConnPtr inner, std::function<void()> on_close)
      : ForwardConn(std::move(inner)), once_(std::move(on_close)) {}
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override { return inner_->ReadFrom(into); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    return inner_->WriteTo(from, to);
  }
  Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override {
    return inner_->ResolveUDP(ctx, m);
  }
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
