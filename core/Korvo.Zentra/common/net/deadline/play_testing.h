#pragma once
// Test helper: plays bytes against code under test on the far end of an
// in-memory pipe and collects what that code writes back.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/batch/wait_group.h"
#include "common/net/deadline/pipe.h"
#include "common/net/socket/loopback.h"

namespace zentra::common::net::deadline::testing {

using Bytes = std::vector<std::uint8_t>;

// Plays `peer` bytes against `run` on the other end of a pipe, in writes of
// `chunk` bytes (0: one write); gives every byte `run`'s side wrote.
template <class Run>
Bytes Play(const Bytes& peer, Run run, std::size_t chunk = 0) {
  Bytes written;
  common::net::socket::RunTask([&](auto ex) -> Task<void> {
    auto [a, b] = common::net::deadline::Pipe(ex);
    auto* far = a.get();
    // Both helpers finish before the ends they use go away.
    common::batch::WaitGroup helpers;
    auto done = [&helpers](std::exception_ptr) { helpers.Done(); };
    helpers.Add();
    asio::co_spawn(
        ex,
        [](common::net::Conn& c, Bytes& out) -> Task<void> {
          std::array<std::byte, 256> buf{};
          for (;;) {
            auto n = co_await c.Read(buf);
            if (!n) co_return;
            for (std::size_t i = 0; i < *n; ++i) out.push_back(static_cast<std::uint8_t>(buf[i]));
          }
        }(*far, written),
        done);
    helpers.Add();
    asio::co_spawn(
        ex,
        [](common::net::Conn& c, const Bytes& bytes, std::size_t step) -> Task<void> {
          auto rest = std::as_bytes(std::span(bytes));
          while (!rest.empty()) {
            const auto n = step == 0 ? rest.size() : std::min(step, rest.size());
            if (!co_await c.Write(rest.first(n))) co_return;
            rest = rest.subspan(n);
          }
        }(*far, peer, chunk),
        done);
    co_await run(*b);
    b->Close();
    far->Close();
    co_await helpers.Wait();
  });
  return written;
}

}  // namespace zentra::common::net::deadline::testing
