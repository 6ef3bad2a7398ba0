#include "transport/hysteria/conns/wechat/wechat.h"

#include <cstring>
#include <random>

#include "log/log.h"

namespace zentra::transport::hysteria::conns::wechat {

namespace {
constexpr std::size_t kWeChatBufferSize = 65535;
constexpr std::size_t kWeChatHeader = 13;
}  // namespace

ObfsWeChatUDPConn::ObfsWeChatUDPConn(PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
    : orig_(std::move(orig)), obfs_(std::move(obfs)), read_buf_(kWeChatBufferSize), write_buf_(kWeChatBufferSize) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Starts between 0 and 65535; later packets count up from there through the full 32 bits.
  sn_ = static_cast<std::uint32_t>((gen() >> 32) & 0xFFFF);
  log::Infoln("new wechat");
}

Task<Result<Received>> ObfsWeChatUDPConn::ReadFrom(std::span<std::byte> into) {
  for (;;) {
    auto r = co_await orig_->ReadFrom(read_buf_);
    if (!r) co_return Fail(r.error());
    // Nothing follows the header, so the caller gets an empty packet, not an error.
    if (r->size <= kWeChatHeader) co_return Received{0, r->from};
    const std::size_t n = obfs_->Deobfuscate(std::span(read_buf_).subspan(kWeChatHeader, r->size - kWeChatHeader), into);
    // A result of 0 means the payload did not decode: the packet is dropped and the next one
    // awaited.
    if (n > 0) co_return Received{n, r->from};
  }
}

Task<Result<std::size_t>> ObfsWeChatUDPConn::WriteTo(std::span<const std::byte> from, const Addr& to) {
  const std::uint8_t head[kWeChatHeader] = {0xA1,
                                            0x08,
                                            static_cast<std::uint8_t>(sn_ >> 24),
                                            static_cast<std::uint8_t>(sn_ >> 16),
                                            static_cast<std::uint8_t>(sn_ >> 8),
                                            static_cast<std::uint8_t>(sn_),
                                            0x00,
                                            0x10,
                                            0x11,
                                            0x18,
                                            0x30,
                                            0x22,
                                            0x30};
  // Advances even if the send below fails. The header holds the value high byte first: 0x00012345
  // goes out as 00 01 23 45.
  ++sn_;
  std::memcpy(write_buf_.data(), head, kWeChatHeader);
  const std::size_t n = obfs_->Obfuscate(from, std::span(write_buf_).subspan(kWeChatHeader));
  auto w = co_await orig_->WriteTo(std::span(write_buf_).first(kWeChatHeader + n), to);
  if (!w) co_return Fail(w.error());
  co_return from.size();
}

}  // namespace zentra::transport::hysteria::conns::wechat
