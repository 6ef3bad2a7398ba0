#pragma once
// The sender wrapper that sniffs a QUIC session: every client packet passes
// through it on its way out; Initial packets are decrypted with the keys
// derived from the packet itself, their CRYPTO frames reassembled, and the
// ClientHello parsed once it is whole.

#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/pool/buffer_pool.h"
#include "component/sniffer/sniffer.h"
#include "constant/tunnel.h"

namespace zentra::component::sniffer {

/// The CRYPTO stream is reassembled up to this many bytes.
inline constexpr std::size_t kQuicCryptoLimit = 0x4000;
/// How long the session's first step waits for the host.
inline constexpr std::chrono::seconds kQuicSniffWait{3};

class QuicPacketSender final : public constant::PacketSender {
 public:
  QuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace);

  void AddMapping(const constant::Metadata& requested, const constant::Metadata& target) override {
    sender_->AddMapping(requested, target);
  }
  void Close() override;
  Task<Result<void>> DoSniff(constant::MetadataPtr metadata) override;
  Task<void> Process(std::shared_ptr<constant::PacketConn> conn, constant::WriteBackProxyPtr write_back) override {
    return sender_->Process(std::move(conn), std::move(write_back));
  }
  constant::net_addr RestoreReadFrom(const constant::net_addr& from) const override {
    return sender_->RestoreReadFrom(from);
  }
  Task<void> Send(constant::PacketAdapterPtr packet) override;

  /// Examines one datagram's payload; an error means sniffing stops.
  Result<void> ReadQuicData(std::span<const std::byte> payload);
  /// Stops sniffing (once): wakes `DoSniff` and gives the buffer back.
  void CloseSniffing();
  std::optional<std::string> Host() const;
  bool Closed() const;

 private:
  Result<void> AddCrypto(std::uint64_t offset, std::span<const std::byte> data);
  Result<void> TryAssemble();

  mutable std::shared_mutex lock_;
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;  // [start, end), sorted and merged
  common::pool::PooledBuffer buffer_;
  std::size_t used_ = 0;
  std::optional<std::string> result_;
  ReplaceDomain replace_;
  constant::PacketSenderPtr sender_;
  std::vector<std::function<void()>> wakers_;  // raised once, on close
  bool closed_ = false;
};

}  // namespace zentra::component::sniffer
