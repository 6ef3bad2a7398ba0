#pragma once
// The base of every wrapper around an adapter's connection: it owns the
// wrapped connection and forwards every operation to it, so that a layer
// overrides only what it changes.
//
//   class CountingConn final : public constant::ForwardConn<constant::Conn> {
//    public:
//     using ForwardConn::ForwardConn;
//     Task<Result<std::size_t>> Read(std::span<std::byte> into) override;  // counts, then forwards
//   };
//
// The buffer forms (`ReadBuffer`/`WriteBuffer` of a stream, `WaitReadFrom` of
// a packet connection) are not forwarded: they keep their defaults, which go
// through this layer's own `Read`/`Write`/`ReadFrom`, so a layer that changes
// those sees every byte. A layer that changes nothing on the data path may
// override them to hand the zero-copy forms of the wrapped connection on.
//
// `Inner` is the wrapped connection's type (a stream or packet connection of
// the adapters, or a class derived from one); `Ptr` how it is held.

#include <concepts>
#include <memory>
#include <utility>

#include "constant/adapters.h"

namespace zentra::constant {

namespace detail {

// What both kinds forward alike.
template <class Base, class Ptr>
class ForwardCommon : public Base, public common::net::Wrapper {
 public:
  explicit ForwardCommon(Ptr inner) : inner_(std::move(inner)) {}

  Result<void> Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(common::net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(common::net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(common::net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  void AppendToChains(const ProxyAdapter& a) override { inner_->AppendToChains(a); }
  Chain Chains() const override { return inner_->Chains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  common::net::Layer* Upstream() const override { return inner_.get(); }

 protected:
  Ptr inner_;
};

}  // namespace detail

template <class Inner, class Ptr = std::unique_ptr<Inner>>
class ForwardConn;

/// Stream connections.
template <class Inner, class Ptr>
  requires std::derived_from<Inner, Conn>
class ForwardConn<Inner, Ptr> : public detail::ForwardCommon<Conn, Ptr> {
 public:
  explicit ForwardConn(Ptr inner) : detail::ForwardCommon<Conn, Ptr>(std::move(inner)) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return this->inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return this->inner_->Write(from); }
  common::net::Addr RemoteAddr() const override { return this->inner_->RemoteAddr(); }
};

/// Packet connections.
template <class Inner, class Ptr>
  requires std::derived_from<Inner, PacketConn>
class ForwardConn<Inner, Ptr> : public detail::ForwardCommon<PacketConn, Ptr> {
 public:
  explicit ForwardConn(Ptr inner) : detail::ForwardCommon<PacketConn, Ptr>(std::move(inner)) {}

  Task<Result<common::net::Received>> ReadFrom(std::span<std::byte> into) override {
    return this->inner_->ReadFrom(into);
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const common::net::Addr& to) override {
    return this->inner_->WriteTo(from, to);
  }
  Task<Result<void>> ResolveUDP(const context::Context& ctx, Metadata& m) override {
    return this->inner_->ResolveUDP(ctx, m);
  }
};

}  // namespace zentra::constant
