#pragma once
// Small conversions and waits the engine's tests share: text as bytes and
// back, hexadecimal text both ways, and a sleep and a bounded wait on the
// calling task's executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/coro/asio.h"
#include "testing/wait_until.h"

namespace zentra::testing {

inline std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

/// Lower-case hexadecimal digits of `b`.
inline std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * b.size());
  for (auto c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

/// The bytes of hexadecimal text (either case); spaces between bytes are
/// skipped, so that test vectors may show their fields apart.
inline std::vector<std::uint8_t> Unhex(std::string_view s) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == ' ') continue;
    v.push_back(static_cast<std::uint8_t>(digit(s[i]) << 4 | digit(s[i + 1])));
    ++i;
  }
  return v;
}

/// `Unhex` as `std::byte`s: "0503 0102" gives those four bytes.
inline std::vector<std::byte> HexBytes(std::string_view hex) {
  auto v = Unhex(hex);
  return {reinterpret_cast<const std::byte*>(v.data()), reinterpret_cast<const std::byte*>(v.data() + v.size())};
}

inline Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kAwait);
}

/// `WaitUntil` inside a task: each step is a timer on the task's own
/// executor, so that the work `done` waits for runs there meanwhile.
template <class Done>
Task<bool> WaitUntilAsync(Done done, std::chrono::milliseconds timeout = kWaitTimeout,
                          std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return done();
    timer.expires_after(step);
    co_await timer.async_wait(kAwait);
  }
  co_return true;
}

// Bytes that differ from position to position, so that a lost, repeated or
// reordered piece shows.
inline std::vector<std::byte> Pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::byte> out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::byte>(x >> 24);
  }
  return out;
}

}  // namespace zentra::testing
