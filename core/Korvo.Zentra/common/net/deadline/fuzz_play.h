#pragma once
// Fuzzing helper: hands fuzz input to code under test as the bytes of a peer
// on an in-memory pipe that then closes, so that a handshake waiting for more
// always ends; what the code writes back is read and dropped. `run` gets
// its end of the pipe to own.

#include <array>
#include <cstdint>
#include <span>

#include "common/batch/wait_group.h"
#include "common/net/deadline/pipe.h"
#include "common/net/socket/loopback.h"

namespace zentra::common::net::deadline::fuzzing {

template <class Run>
void PlayAndClose(std::span<const std::uint8_t> input, Run run) {
  common::net::socket::RunTask([&](auto ex) -> Task<void> {
    auto [a, b] = common::net::deadline::Pipe(ex);
    auto* far = a.get();
    common::batch::WaitGroup helpers;
    auto done = [&helpers](std::exception_ptr) { helpers.Done(); };
    helpers.Add();
    asio::co_spawn(
        ex,
        [](common::net::Conn& c) -> Task<void> {
          std::array<std::byte, 4096> buf{};
          while (co_await c.Read(buf)) {
          }
        }(*far),
        done);
    helpers.Add();
    asio::co_spawn(
        ex,
        [](common::net::Conn& c, std::span<const std::uint8_t> bytes) -> Task<void> {
          (void)co_await c.Write(std::as_bytes(bytes));
          c.Close();
        }(*far, input),
        done);
    co_await run(std::move(b));  // the code under test owns its end, as an inbound does
    far->Close();
    co_await helpers.Wait();
  });
}

}  // namespace zentra::common::net::deadline::fuzzing
