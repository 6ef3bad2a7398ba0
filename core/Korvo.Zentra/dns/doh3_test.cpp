// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The HTTP/3 path of DNS over HTTPS against the quic-go peer, which serves
// DNS over HTTP/3 and over TLS/TCP (HTTP/2) on one port.

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "dns/client.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/quic_peer.h"

namespace zentra::dns {
namespace {

using namespace std::chrono_literals;
using testing::GoPeer;

// One query for a.test through `client`; the error text, empty on success.
std::string AskDoH(const ClientPtr& client) {
  std::string err;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 20s);
    Msg q;
    q.SetQuestion("a.test.", msg::TypeA);
    q.Hdr.Id = 77;
    auto m = co_await client->ExchangeContext(ctx, q);
    cancel();
    if (!m) {
      err = m.error().Text();
    } else if (m->Hdr.Id != 77 || MsgToIP(*m).empty()) {
      err = "bad answer";
    }
    client->ResetConnection();
  });
  return err;
}

struct Case {
  std::vector<std::string> peer_args;
  bool prefer_h3;
  Params params;
  std::string proto;      // what the peer saw
  std::string log_line;   // a debug line that must be there
};

class DoH3 : public ::testing::TestWithParam<Case> {};

TEST_P(DoH3, ChoosesByTheRace) {
  const Case& c = GetParam();
  std::vector<std::string> args{"-role", "doh"};
  args.insert(args.end(), c.peer_args.begin(), c.peer_args.end());
  GoPeer peer(args);
  ASSERT_NE(peer.Port(), 0);
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(peer.CertPem()));
  log::SetLevel(log::LogLevel::Debug);
  testing::LogCapture logs;
  auto client = NewDoHClient("https://127.0.0.1:" + std::to_string(peer.Port()) + "/dns-query", nullptr,
                             c.prefer_h3, c.params, nullptr, "");
  EXPECT_EQ(AskDoH(client), "");
  EXPECT_EQ(peer.LineWith("REQUEST"), "REQUEST proto=" + c.proto + " method=GET id=0 ua=\"\"");
  EXPECT_TRUE(logs.Has(c.log_line)) << logs.All();
  log::SetLevel(log::LogLevel::Info);
  component::ca::ResetCertificate();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoH3,
    ::testing::Values(
        // QUIC answers first: HTTP/3.
        Case{{"-tcp-delay", "400"}, true, {}, "HTTP/3.0", "using HTTP/3 for this upstream: QUIC was faster"},
        // TLS answers first: HTTP/2.
        Case{{"-quic-delay", "400"}, true, {}, "HTTP/2.0", "using HTTP/2 for this upstream: <nil>"},
        // TCP refused: the TLS probe fails at once, HTTP/3.
        Case{{"-tcp-refuse"}, true, {}, "HTTP/3.0", "probing TLS: "},
        // "h3" "true": no race, HTTP/3 even when TLS would win.
        Case{{"-quic-delay", "400"}, false, {{"h3", "true"}}, "HTTP/3.0",
             "using HTTP/3 for this upstream: QUIC was faster"}));

}  // namespace
}  // namespace zentra::dns
