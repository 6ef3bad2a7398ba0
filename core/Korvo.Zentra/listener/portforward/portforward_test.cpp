#include "listener/portforward/portforward.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace zentra::listener::portforward {
namespace {

// Sends back whatever the engine's own connection sends it.
class EchoTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
    std::array<std::byte, 1500> buf{};
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n || *n == 0) break;
      if (auto w = co_await conn->Write(std::span(buf).first(*n)); !w) break;
    }
    (void)conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
};

// One in-process connection, used in turns of a write and a read: what came
// back, or the first error.
Task<std::string> RoundTrips(int turns) {
  auto c = co_await HandleTcp("127.0.0.1:9", "");
  if (!c) co_return c.error().Text();
  std::string back;
  std::array<std::byte, 1000> in{};
  for (int i = 0; i < turns; ++i) {
    const std::string out(1000, static_cast<char>('a' + i % 26));
    if (auto w = co_await (*c)->Write(std::as_bytes(std::span(out))); !w) co_return w.error().Text();
    std::size_t got = 0;
    while (got < out.size()) {
      auto n = co_await (*c)->Read(std::span(in).first(out.size() - got));
      if (!n) co_return n.error().Text();
      back.append(reinterpret_cast<const char*>(in.data()), *n);
      got += *n;
    }
  }
  (void)(*c)->Close();
  co_return back;
}

// Without a tunnel the entry fails. With one, callers on an executor of
// several threads (the worker pool's kind) each get a connection whose bytes
// all come back in order, while the tunnel serves its end at the same time.
TEST(InProcessEntry, UninitializedThenConnectionsFromAPoolOfThreads) {
  SetInnerTunnel(nullptr);
  asio::thread_pool pool(4);
  auto none = asio::co_spawn(pool, RoundTrips(1), asio::use_future);
  EXPECT_EQ(none.get(), "tunnel uninitialized");

  EchoTunnel tunnel;
  SetInnerTunnel(&tunnel);
  constexpr int kTurns = 300;
  std::string expected;
  for (int i = 0; i < kTurns; ++i) expected += std::string(1000, static_cast<char>('a' + i % 26));
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(asio::co_spawn(pool, RoundTrips(kTurns), asio::use_future));
  for (auto& f : calls) {
    const auto got = f.get();
    EXPECT_TRUE(got == expected) << got.size() << " bytes: " << got.substr(0, 100);
  }
  SetInnerTunnel(nullptr);
  pool.join();
}

}  // namespace
}  // namespace zentra::listener::portforward
