#pragma once
// Small conversions and waits the engine's tests share: text as bytes and
// back, and a sleep on the calling task's executor.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/coro/asio.h"

namespace zentra::testing {

inline std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

inline Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kAwait);
}

}  // namespace zentra::testing
