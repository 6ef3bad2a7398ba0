#pragma once
// The wrappers of every connection an adapter hands out: they carry the chain
// of adapters that served it and tell the host it reached, and stay off the
// data path (a copy loop may use the wrapped connection directly).

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "common/buf/conn.h"
#include "common/net/contract/forward_conn.h"
#include "common/net/packet_conn.h"

namespace zentra::adapter::outbound {

class conn final : public common::net::ForwardConn<constant::Conn, common::buf::ExtendedConnPtr>,
                   public RefAdder,
                   public common::net::ReplaceableReader,
                   public common::net::ReplaceableWriter {
 public:
  conn(common::buf::ExtendedConnPtr inner, std::string name, std::string adapter_addr)
      : ForwardConn(std::move(inner)), chain_{std::move(name)}, adapter_addr_(std::move(adapter_addr)) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  /// The host the wrapped connection reached, else the host of the server.
  std::string RemoteDestination() const override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  /// Keeps `owner` alive for as long as this connection exists.
  void AddRef(std::shared_ptr<const void> owner) override;

 private:
  constant::Chain chain_;
  std::string adapter_addr_;
};

class packetConn final : public common::net::ForwardConn<constant::PacketConn, common::net::EnhancePacketConnPtr>,
                         public RefAdder,
                         public common::net::ReplaceableWriter {
 public:
  /// `adapter` is kept alive for the connection's UDP resolution.
  packetConn(common::net::EnhancePacketConnPtr inner, std::shared_ptr<ProxyAdapter> adapter);

  Task<Result<common::net::Received>> ReadFrom(std::span<std::byte> into) override { return inner_->ReadFrom(into); }
  Task<common::net::packet::WaitRead> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const common::net::Addr& to) override {
    return inner_->WriteTo(from, to);
  }
  Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override {
    return adapter_->ResolveUDP(ctx, m);
  }
  /// The wrapped connection's local address under the adapter's name.
  common::net::Addr LocalAddr() const override;
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  /// The host of the adapter's server ("" when it has none).
  std::string RemoteDestination() const override;
  const std::string& ConnID() const { return conn_id_; }
  /// Writes only forward, so a batched write may go to the layer below.
  bool WriterReplaceable() const override { return true; }
  /// Keeps `owner` alive for as long as this connection exists.
  void AddRef(std::shared_ptr<const void> owner) override;

 private:
  std::shared_ptr<ProxyAdapter> adapter_;
  constant::Chain chain_;
  std::string adapter_name_;
  std::string conn_id_;
  std::string adapter_addr_;
};

/// `c` as a connection handed out by `adapter`: its chain starts with the
/// adapter's name. A connection that is no socket gets read deadlines.
constant::ConnPtr NewConn(const asio::any_io_executor& ex, common::net::ConnPtr c,
                          const constant::ProxyAdapter& adapter);
/// The packet form; UDP resolution goes to `adapter`, which the connection
/// keeps alive. A connection that is no socket gets read deadlines.
constant::PacketConnPtr NewPacketConn(const asio::any_io_executor& ex, common::net::PacketConnPtr c,
                                      ProxyAdapter& adapter);
/// As above without the deadline wrapper, for a connection that honours its
/// deadlines itself.
constant::PacketConnPtr NewPacketConn(common::net::PacketConnPtr c, ProxyAdapter& adapter);

}  // namespace zentra::adapter::outbound
