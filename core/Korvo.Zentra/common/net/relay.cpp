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

// What the two directions of one relay share. Each direction is a task
// started straight on its copy, with no frame of its own around it: an idle
// relay keeps only the copies' frames. The last direction to end closes both
// connections and ends the relay.
struct RelayState {
  RelayState(Conn& l, Conn& r) : left(&l), right(&r) {}
  Conn* left;
  Conn* right;
  int running = 2;
  bool done = false;
  deadline::Notifier finished;
  // What a spawned relay owns; released with the state.
  ConnPtr own_left;
  std::shared_ptr<Conn> own_right;
};

// A direction whose source ended cleanly half-closes its destination; a
// failed one (an error or an exception) closes it.
void StartDirection(const asio::any_io_executor& ex, const std::shared_ptr<RelayState>& state, Conn& dst,
                    Conn& src) {
  asio::co_spawn(ex, buf::Copy(dst, src), [state, &dst](std::exception_ptr e, Result<std::int64_t> copied) {
    if (!e && copied.has_value())
      CloseWrite(dst);
    else
      (void)dst.Close();
    if (--state->running > 0) return;
    (void)state->left->Close();
    (void)state->right->Close();
    state->done = true;
    state->finished.NotifyAll();
  });
}

void StartRelay(const asio::any_io_executor& ex, const std::shared_ptr<RelayState>& state) {
  StartDirection(ex, state, *state->left, *state->right);
  StartDirection(ex, state, *state->right, *state->left);
}

}  // namespace

Task<void> Relay(Conn& left, Conn& right) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(left, right);
  StartRelay(ex, state);
  deadline::Parker parker(ex, {&state->finished});
  while (!state->done) co_await parker.Park();
}

void SpawnRelay(const asio::any_io_executor& ex, ConnPtr left, std::shared_ptr<Conn> right) {
  auto state = std::make_shared<RelayState>(*left, *right);
  state->own_left = std::move(left);
  state->own_right = std::move(right);
  StartRelay(ex, state);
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
