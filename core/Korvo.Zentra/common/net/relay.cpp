#include "common/net/relay.h"

#include <cstring>

#include "common/buf/copy.h"
#include "common/coro/asio.h"
#include "common/net/deadline/signal.h"

namespace zentra::common::net {

void CloseWrite(Conn& c) {
  if (auto* h = FindCapability<HalfCloser>(&c)) {
    (void)h->CloseWrite();
    return;
  }
  (void)c.Close();
}

bool NeedHandshake(Layer* layer) {
  auto* h = FindCapability<HandshakeWaiter>(layer);
  return h != nullptr && h->NeedHandshake();
}

namespace {

Task<void> Direction(Conn& dst, Conn& src) {
  bool ok = false;
  try {
    ok = (co_await buf::Copy(dst, src)).has_value();
  } catch (...) {
  }
  if (ok)
    CloseWrite(dst);
  else
    (void)dst.Close();
}

}  // namespace

Task<void> Relay(Conn& left, Conn& right) {
  auto ex = co_await asio::this_coro::executor;
  bool done = false;
  deadline::Notifier finished;
  asio::co_spawn(
      ex,
      [&]() -> Task<void> {
        co_await Direction(left, right);
        done = true;
        finished.NotifyAll();
      },
      asio::detached);
  co_await Direction(right, left);
  {
    deadline::Parker parker(ex, {&finished});
    while (!done) co_await parker.Park();
  }
  (void)left.Close();
  (void)right.Close();
}

void MaskWebSocket(std::uint32_t key, std::span<std::byte> payload) {
  std::byte* p = payload.data();
  std::size_t n = payload.size();
  if (n >= 8) {
    const std::uint64_t pattern = std::uint64_t{key} * 4294967297ULL;
    auto xor_words = [&](std::size_t block) {
      while (n >= block) {
        for (std::size_t i = 0; i < block; i += 8) {
          std::uint64_t v;
          std::memcpy(&v, p + i, 8);
          v ^= pattern;
          std::memcpy(p + i, &v, 8);
        }
        p += block;
        n -= block;
      }
    };
    for (std::size_t block : {128, 64, 32, 16, 8}) xor_words(block);
  }
  if (n >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    v ^= key;
    std::memcpy(p, &v, 4);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n, ++p) {
    *p ^= static_cast<std::byte>(key & 0xff);
    key = (key >> 8) | (key << 24);
  }
}

}  // namespace zentra::common::net
