#pragma once
// The Vision flow of VLESS: pads the first packets of an inner TLS handshake
// in frames (user id once, command, content length, padding length), watches
// the inner handshake, and once inner TLS 1.3 application data flows both
// sides step past the outer record protection and copy the inner records on
// the raw connection beneath it. Non-TLS traffic stops being padded after a
// few packets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/net/contract/conn.h"
#include "component/tls/buffers.h"

namespace zentra::transport::vless::vision {

namespace net = common::net;
using net::Task;

enum : std::uint8_t { kCommandPaddingContinue = 0, kCommandPaddingEnd = 1, kCommandPaddingDirect = 2 };

/// What the outer connection offers; found by walking down from the carrier.
struct Outer {
  component::tls::RecordBuffers* holder = nullptr;
  net::Conn* raw = nullptr;
};

class Conn final : public common::buf::ExtendedConn,
                   public net::Wrapper,
                   public net::ReplaceableReader,
                   public net::ReplaceableWriter,
                   public net::HandshakeWaiter {
 public:
  Conn(net::ConnPtr vless, Outer outer, const std::array<std::uint8_t, 16>& uuid);

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> Close() override;
  net::Addr LocalAddr() const override { return vless_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return vless_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline t) override { return vless_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return vless_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return vless_->SetWriteDeadline(t); }

  // Copy bypass: once direct, the copy routine reads and writes the raw
  // connection itself.
  net::Layer* Upstream() const override;
  bool ReaderReplaceable() const override { return !read_process_ && read_last_command_ == kCommandPaddingDirect; }
  bool ReaderPossiblyReplaceable() const override { return read_process_; }
  bool WriterReplaceable() const override { return write_direct_; }
  bool NeedHandshake() const override { return write_once_uuid_.has_value(); }
  bool NeedAdditionalReadDeadline() const override { return true; }

  // The inspection of inner TLS, shared by both directions (exposed for tests).
  struct Filter {
    int packets_to_filter = 8;
    bool is_tls = false, is_tls12_or_above = false, enable_xtls = false;
    std::uint16_t cipher = 0;
    int remaining_server_hello = -1;
  };
  const Filter& filter() const { return filter_; }
  void FilterTLS(std::span<const std::uint8_t> data);
  /// A frame for `content` (the id first when `id` still holds it).
  static std::vector<std::uint8_t> ApplyPadding(std::span<const std::uint8_t> content, std::uint8_t command,
                                                std::optional<std::array<std::uint8_t, 16>>& id, bool long_padding);
  /// The pieces a long buffer is cut into before framing.
  static std::vector<std::span<const std::uint8_t>> ReshapeBuffer(std::span<const std::uint8_t> b);
  bool writing_direct() const { return write_direct_; }
  bool reading_direct() const { return ReaderReplaceable(); }

 private:
  Task<Result<std::size_t>> WritePadded(std::span<const std::uint8_t> p);
  Task<Result<void>> WriteAllTo(net::Conn& c, std::span<const std::uint8_t> b);

  net::ConnPtr vless_;
  Outer outer_;
  std::array<std::uint8_t, 16> uuid_;
  Filter filter_;
  // Read state.
  std::size_t read_remaining_content_ = 0;
  std::size_t read_remaining_padding_ = 0;
  bool read_process_ = true;
  bool read_filter_uuid_ = true;
  std::uint8_t read_last_command_ = kCommandPaddingContinue;
  bool read_direct_ = false;
  // Write state.
  bool write_filter_application_data_ = true;
  bool write_direct_ = false;
  std::optional<std::array<std::uint8_t, 16>> write_once_uuid_;
};

/// The outer connection beneath `carrier`: a TLS connection or the VLESS
/// encryption layer, through layers that declare their reader replaceable.
Outer FindOuter(net::Layer* carrier);

/// Vision over the VLESS connection `vless` whose carrier is `carrier`.
/// Fails without an outer TLS or encryption layer, or over TLS other than 1.3.
Result<net::ConnPtr> NewConn(net::ConnPtr vless, net::Layer* carrier, const std::array<std::uint8_t, 16>& uuid);

}  // namespace zentra::transport::vless::vision
