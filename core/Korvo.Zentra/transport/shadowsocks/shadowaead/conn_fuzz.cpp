// Shadowsocks AEAD framing from a peer: the stream (salt, sealed lengths and
// chunks) and the datagram, under a fixed key. The first input byte picks the
// cipher.
#include <array>

#include "common/net/deadline/fuzz_play.h"
#include "transport/shadowsocks/shadowaead/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  namespace aead = transport::shadowsocks::shadowaead;
  if (size == 0) return 0;
  static const std::array<aead::CipherPtr, 3> ciphers = [] {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return std::array<aead::CipherPtr, 3>{*aead::AESGCM(std::span(key).first(16)), *aead::AESGCM(key),
                                          *aead::Chacha20Poly1305(key)};
  }();
  const auto& cipher = ciphers[data[0] % ciphers.size()];
  std::span<const std::uint8_t> input(data + 1, size - 1);
  std::vector<std::uint8_t> dst(input.size() + 64);
  (void)aead::Unpack(dst, input, *cipher);
  common::net::deadline::fuzzing::PlayAndClose(input, [&](common::net::ConnPtr c) -> Task<void> {
    aead::Conn conn(std::move(c), cipher);
    std::array<std::byte, 2048> buf{};
    while (co_await conn.Read(buf)) {
    }
  });
  return 0;
}
