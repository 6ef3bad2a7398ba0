#pragma once
// The connections ShadowTLS puts over the real one: views for the client's
// TLS handshake (borrowed, hashing, or checking version 3's server proof),
// and the data streams of each version.

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "common/net/contract/conn.h"
#include "common/net/wrappers.h"
#include "transport/sing-shadowtls/wire.h"

namespace zentra::transport::sing_shadowtls {

namespace net = common::net;
using net::Task;

/// One TLS record as it came: its type and its raw bytes (header included).
struct RawRecord {
  std::uint8_t type = 0;
  std::string raw;
  std::string_view Payload() const { return std::string_view(raw).substr(5); }
};

/// Reads whole records from a connection, starting with bytes already read.
class RecordReader {
 public:
  explicit RecordReader(net::Conn& conn, std::string pending = {}) : conn_(&conn), buf_(std::move(pending)) {}
  Task<Result<RawRecord>> Next();
  /// Bytes read beyond the last whole record.
  std::string TakeBuffered() { return std::move(buf_); }
  bool HasBuffered() const { return !buf_.empty(); }

 private:
  net::Conn* conn_;
  std::string buf_;
};

/// The client's view for a handshake whose server bytes are examined record
/// by record: version 2 hashes them, version 3 checks and strips the server
/// proof. Records are handed on whole.
class RecordViewConn final : public net::BorrowedConn {
 public:
  /// `v3`: check version 3's proof (else hash everything for version 2).
  RecordViewConn(net::Conn& inner, std::string_view password, bool v3);
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;

  /// Version 2: the tag of every server byte handed on so far.
  std::string V2Tag() const { return all_.Tag(kV2TagSize); }
  /// Version 3: what the handshake showed.
  const std::string& ServerRandom() const { return server_random_; }
  bool Hijacked() const { return hijacked_; }
  const std::optional<RunningHmac>& HmacSR() const { return hmac_sr_; }
  /// Bytes read from the connection but not handed on.
  std::string TakeBuffered() { return reader_.TakeBuffered(); }

 private:
  RecordReader reader_;
  std::string password_;
  bool v3_;
  RunningHmac all_;
  std::string server_random_;
  std::string xor_key_;
  std::optional<RunningHmac> hmac_sr_;
  bool hijacked_ = false;
  std::string out_;
  std::size_t out_pos_ = 0;
};

/// Versions 2 and 3 after the switch: data in application-data records, each
/// side owning the real connection.
class FramedConn final : public net::Conn, public net::Wrapper, public net::HalfCloser {
 public:
  struct V3Macs {
    RunningHmac send, recv;
    /// Client: records still tagged by the handshake phase are dropped until
    /// the first valid data frame.
    std::optional<RunningHmac> handshake_sr;
  };
  /// `first_prefix` goes in front of the first record's data (version 2's tag).
  FramedConn(net::ConnPtr inner, std::string buffered, std::optional<V3Macs> macs, std::string first_prefix = {},
             std::string initial_data = {});

  /// Version 2 client: records that `opener` opens (the relayed session's,
  /// such as late session tickets) are dropped until the first data record.
  void DropSessionRecords(std::function<bool(std::string_view raw)> opener) { session_opener_ = std::move(opener); }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> CloseWrite() override;
  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  net::ConnPtr inner_;
  std::function<bool(std::string_view raw)> session_opener_;
  RecordReader reader_;
  std::optional<V3Macs> macs_;
  std::string prefix_;
  std::string in_;
  std::size_t in_pos_ = 0;
  bool accepted_data_ = false;
};

/// Version 1 after the switch: raw bytes, with bytes read ahead served first.
class RawConn final : public net::Conn, public net::Wrapper {
 public:
  RawConn(net::ConnPtr inner, std::string buffered) : inner_(std::move(inner)), buffered_(std::move(buffered)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  net::ConnPtr inner_;
  std::string buffered_;
  std::size_t pos_ = 0;
};

}  // namespace zentra::transport::sing_shadowtls
