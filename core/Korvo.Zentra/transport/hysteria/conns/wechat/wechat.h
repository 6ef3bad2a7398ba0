#pragma once
// The "wechat-video" disguise: every packet starts with a 13-byte header
// carrying a 32-bit counter, then the obfuscated packet. Received headers
// are not checked. One reader and one writer at a time.

#include <cstdint>
#include <vector>

#include "common/net/contract/conn.h"
#include "transport/hysteria/obfs/obfs.h"

namespace zentra::transport::hysteria::conns::wechat {

using common::net::Addr;
using common::net::Deadline;
using common::net::PacketConnPtr;
using common::net::Received;
using common::net::Task;

class ObfsWeChatUDPConn final : public common::net::PacketConn {
 public:
  ObfsWeChatUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs);
  Task<Result<Received>> ReadFrom(std::span<std::byte> into) override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override;
  Result<void> Close() override { return orig_->Close(); }
  Addr LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetDeadline(Deadline at) override { return orig_->SetDeadline(at); }
  Result<void> SetReadDeadline(Deadline at) override { return orig_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(Deadline at) override { return orig_->SetWriteDeadline(at); }

  std::uint32_t NextSN() const { return sn_; }

 private:
  PacketConnPtr orig_;
  obfs::ObfuscatorPtr obfs_;
  std::vector<std::byte> read_buf_, write_buf_;
  std::uint32_t sn_;
};

}  // namespace zentra::transport::hysteria::conns::wechat
