// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every adapter that dials QUIC gives up at its caller's deadline: a server
// that never answers (a UDP socket that only swallows) costs a stream or a
// UDP session no longer than the caller allowed, not the handshake's own
// ten seconds.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "adapter/outbound/hysteria.h"
#include "adapter/outbound/hysteria2.h"
#include "adapter/outbound/tuic.h"
#include "common/net/socket/loopback.h"
#include "common/structure/structure.h"
#include "common/value/value.h"

namespace zentra::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// A UDP socket of 127.0.0.1 that takes every datagram and answers none.
class SilentUdpPort {
 public:
  SilentUdpPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentUdpPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

template <class Option, class Make>
Result<std::shared_ptr<constant::ProxyAdapter>> FromYAML(const std::string& yaml, Make make) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  Option o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  auto a = make(o);
  if (!a) return Fail(a.error());
  return std::shared_ptr<constant::ProxyAdapter>(*a);
}

TEST(QuicDial, EachKindEndsAtTheCallersDeadline) {
  SilentUdpPort silent;
  ASSERT_NE(silent.Port(), 0);
  const std::string at = "server: 127.0.0.1, port: " + std::to_string(silent.Port()) + ", skip-cert-verify: true";
  struct Row {
    const char* what;
    std::function<Result<std::shared_ptr<constant::ProxyAdapter>>()> make;
  } rows[] = {
      {"hysteria2",
       [&] { return FromYAML<Hysteria2Option>("{name: h, password: pw, sni: x.test, " + at + "}", NewHysteria2); }},
      {"hysteria",
       [&] {
         return FromYAML<HysteriaOption>("{name: h, auth-str: pw, up: 10 Mbps, down: 10 Mbps, " + at + "}",
                                         NewHysteria);
       }},
      {"tuic v5",
       [&] {
         return FromYAML<TuicOption>("{name: t, uuid: 8e1a2f00-0000-4000-8000-000000000001, password: p, " + at + "}",
                                     NewTuic);
       }},
      {"tuic v4", [&] { return FromYAML<TuicOption>("{name: t, token: tok, " + at + "}", NewTuic); }},
      {"tuic v5 reduce-rtt",
       [&] {
         return FromYAML<TuicOption>(
             "{name: t, uuid: 8e1a2f00-0000-4000-8000-000000000001, password: p, reduce-rtt: true, " + at + "}",
             NewTuic);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    common::net::socket::RunTaskWithin(30s, [&](asio::any_io_executor ex) -> Task<void> {
      // Made and let go here: what the adapter keeps lives on this context.
      auto adapter = row.make();
      if (!adapter) {
        ADD_FAILURE() << adapter.error().Text();
        co_return;
      }
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = 9;
      for (const bool udp : {false, true}) {
        auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 500ms);
        const auto start = std::chrono::steady_clock::now();
        std::optional<Error> failed;
        if (udp) {
          auto pc = co_await (*adapter)->ListenPacketContext(ctx, m);
          if (!pc) failed = pc.error();
        } else {
          auto c = co_await (*adapter)->DialContext(ctx, m);
          if (!c) failed = c.error();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        cancel();
        EXPECT_TRUE(failed) << (udp ? "a UDP session" : "a stream") << " through a silent server";
        // The handshake's own time-out is 10 s; the caller gave 500 ms.
        EXPECT_LT(took, 3s) << (udp ? "the UDP session" : "the stream") << " took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms"
                            << (failed ? ": " + failed->Text() : std::string());
      }
      (void)(*adapter)->Close();
      adapter = Fail(Error("let go"));
    });
  }
}

}  // namespace
}  // namespace zentra::adapter::outbound
