#pragma once
// The echo side and the checked exchange that the multiplexers' tests run
// over their streams, against their own sessions and the library peers.

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/detached.hpp>

#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "testing/read.h"

namespace zentra::transport::mux::testing {

/// Echoes what `c` reads until a read or a write fails, then closes it.
inline Task<void> EchoStream(common::net::ConnPtr c) {
  std::vector<std::byte> buf(16384);
  while (true) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf.data(), *n))) break;
  }
  (void)c->Close();
}

/// Echoes every stream that `session` accepts until it ends.
template <class SessionPtr>
Task<void> ServeEcho(SessionPtr session) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto st = co_await session->AcceptStream();
    if (!st) break;
    asio::co_spawn(ex, EchoStream(std::move(*st)), asio::detached);
  }
}

inline Task<void> WriteAll(common::net::Conn* c, std::span<const std::byte> data) { (void)co_await c->Write(data); }

/// Writes `size` bytes drawn from `seed` into a stream that echoes them and
/// reads them back, then closes the stream: "same", or "differs: " and the
/// first bytes that came back.
inline Task<std::string> Exchange(common::net::ConnPtr st, std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::mt19937 rng(seed);
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto* raw = st.get();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, WriteAll(raw, std::as_bytes(std::span(data))), asio::detached);
  auto got = co_await zentra::testing::ReadUpTo(*st, size);
  (void)st->Close();
  co_return got == data ? "same" : "differs: " + got.substr(0, 40);
}

/// `Exchange`, its verdict stored in `out`; counts `done` up when it ends.
inline Task<void> ExchangeInto(common::net::ConnPtr st, std::size_t size, unsigned seed, std::string* out, int* done) {
  *out = co_await Exchange(std::move(st), size, seed);
  ++*done;
}

}  // namespace zentra::transport::mux::testing
