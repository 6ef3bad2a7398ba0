#include "transport/hysteria2/salamander.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/utils/crypto_rand.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::hysteria2 {

namespace net = common::net;

std::array<std::byte, 32> Salamander::Digest(std::span<const std::byte> salt) const {
  std::vector<unsigned char> in(key_.begin(), key_.end());
  for (auto b : salt) in.push_back(static_cast<unsigned char>(b));
  std::array<std::byte, 32> out{};
  // The null key selects unkeyed BLAKE2b: the password is part of the hashed input, ahead of the
  // salt. The output size is a parameter of the hash, so 32 bytes are not the start of a longer
  // digest.
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(), nullptr, 0);
  return out;
}

void Salamander::Obfuscate(std::span<const std::byte> packet, const std::array<std::byte, kSalamanderSaltLength>& salt,
                           std::span<std::byte> out) const {
  // `out` must already hold packet.size() + 8 bytes; no size is checked here.
  std::memcpy(out.data(), salt.data(), salt.size());
  const auto pad = Digest(salt);
  for (std::size_t i = 0; i < packet.size(); ++i) out[salt.size() + i] = packet[i] ^ pad[i % pad.size()];
}

bool Salamander::Deobfuscate(std::span<const std::byte> datagram, std::span<std::byte> out) const {
  if (datagram.size() <= kSalamanderSaltLength) return false;
  const auto pad = Digest(datagram.first(kSalamanderSaltLength));
  const auto body = datagram.subspan(kSalamanderSaltLength);
  // Stops at the shorter of the two, so a small `out` receives the start of the packet and the
  // rest is lost.
  for (std::size_t i = 0; i < body.size() && i < out.size(); ++i) out[i] = body[i] ^ pad[i % pad.size()];
  return true;
}

namespace {

class SalamanderConn final : public net::PacketConn, public net::Wrapper {
 public:
  SalamanderConn(net::PacketConnPtr inner, std::string key) : inner_(std::move(inner)), s_(std::move(key)) {}

  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    // The extra 8 bytes leave room for the salt, so a packet that just fills `into` is not cut by
    // the inner read.
    in_.resize(into.size() + kSalamanderSaltLength);
    for (;;) {
      auto r = co_await inner_->ReadFrom(in_);
      if (!r) co_return Fail(r.error());
      const auto datagram = std::span<const std::byte>(in_.data(), r->size);
      if (!s_.Deobfuscate(datagram, into)) continue;  // too short to carry a salt: dropped
      co_return net::Received{std::min(into.size(), r->size - kSalamanderSaltLength), r->from};
    }
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    std::array<std::byte, kSalamanderSaltLength> salt;
    (void)common::utils::CryptoRandom(std::span(reinterpret_cast<std::uint8_t*>(salt.data()), salt.size()));
    out_.resize(from.size() + kSalamanderSaltLength);
    s_.Obfuscate(from, salt, out_);
    // `out_` is lent to the inner connection until this completes, so one write must finish before
    // the next starts.
    auto w = co_await inner_->WriteTo(out_, to);
    if (!w) co_return Fail(w.error());
    // Reports the caller's own bytes without the 8 of the salt.
    co_return from.size();
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return inner_->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return inner_.get(); }

 private:
  net::PacketConnPtr inner_;
  Salamander s_;
  std::vector<std::byte> in_, out_;
};

}  // namespace

net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr inner, std::string key) {
  return std::make_unique<SalamanderConn>(std::move(inner), std::move(key));
}

}  // namespace zentra::transport::hysteria2
