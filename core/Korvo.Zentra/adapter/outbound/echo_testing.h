#pragma once
// For adapter tests: one stream through an adapter to a loopback echo server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/net/socket/loopback.h"
#include "constant/adapters.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::adapter::outbound::echotest {

/// Sends `payload` through `a` to an echo server and gives back what
/// returned (10 s at most). A failed dial sets `err` to its text, or fails
/// the test when `err` is null; `err` is emptied on success.
inline transport::shadowsocks::sstest::Bytes EchoThrough(constant::ProxyAdapter& a,
                                                         const transport::shadowsocks::sstest::Bytes& payload,
                                                         std::string* err = nullptr) {
  namespace sstest = transport::shadowsocks::sstest;
  sstest::Bytes back;
  common::net::socket::RunTask([&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    const auto ctx = context::Context::Background();
    auto c = co_await a.DialContext(ctx, m);
    if (err) {
      *err = c ? "" : c.error().Text();
    } else if (!c) {
      ADD_FAILURE() << c.error().Text();
    }
    if (c) {
      (void)(*c)->SetDeadline(common::net::Clock::now() + std::chrono::seconds(10));
      back = co_await sstest::RoundTrip(**c, payload);
      (void)(*c)->Close();
    }
    echo.Stop();
  });
  return back;
}

}  // namespace zentra::adapter::outbound::echotest
