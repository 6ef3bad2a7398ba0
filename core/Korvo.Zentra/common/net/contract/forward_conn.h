#pragma once
// The base of a wrapper that changes what travels over a connection it owns:
// it forwards closing, the addresses and the deadlines to the wrapped
// connection and names it as the layer below, so that the wrapper writes only
// its reads and writes (and what else it changes).
//
//   class FramedConn final : public ForwardConn<buf::ExtendedConn> {
//    public:
//     using ForwardConn::ForwardConn;
//     Task<Result<std::size_t>> Read(std::span<std::byte> into) override;   // unframes inner_
//     Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
//   };
//
// `Base` is the kind of connection the wrapper is (a stream or a packet
// connection, or a class derived from one); `Ptr` how the wrapped connection,
// of either kind, is held. The buffer forms of a stream keep their defaults,
// which go through the wrapper's own `Read` and `Write`.

#include <concepts>
#include <utility>

#include "common/net/contract/conn.h"

namespace zentra::common::net {

namespace detail {

template <class Base, class Ptr>
class ForwardCommon : public Base, public Wrapper {
 public:
  explicit ForwardCommon(Ptr inner) : inner_(std::move(inner)) {}

  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(Deadline at) override { return inner_->SetWriteDeadline(at); }
  Layer* Upstream() const override { return inner_.get(); }

 protected:
  Ptr inner_;
};

}  // namespace detail

template <class Base, class Ptr = ConnPtr>
class ForwardConn;

/// Stream wrappers: the remote address is forwarded too.
template <class Base, class Ptr>
  requires std::derived_from<Base, Conn>
class ForwardConn<Base, Ptr> : public detail::ForwardCommon<Base, Ptr> {
 public:
  explicit ForwardConn(Ptr inner) : detail::ForwardCommon<Base, Ptr>(std::move(inner)) {}
  Addr RemoteAddr() const override { return this->inner_->RemoteAddr(); }
};

/// Packet wrappers, over a stream or a packet connection.
template <class Base, class Ptr>
  requires std::derived_from<Base, PacketConn>
class ForwardConn<Base, Ptr> : public detail::ForwardCommon<Base, Ptr> {
 public:
  explicit ForwardConn(Ptr inner) : detail::ForwardCommon<Base, Ptr>(std::move(inner)) {}
};

}  // namespace zentra::common::net
