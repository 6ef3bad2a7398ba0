// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// DNS over QUIC against the quic-go peer in its DoQ role.

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "config/parser.h"
#include "dns/client.h"
#include "dns/quic_settings.h"
#include "testing/io_loop.h"
#include "testing/quic_peer.h"

namespace zentra::dns {
namespace {

using namespace std::chrono_literals;
using testing::GoPeer;

struct Asked {
  std::uint16_t id = 0;
  std::vector<std::string> ips;
  std::size_t txt = 0;
  std::string error;
};

Task<Asked> AskOnce(asio::any_io_executor ex, ClientPtr client, std::string name, std::uint16_t type) {
  auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 20s);
  Msg q;
  q.SetQuestion(name, type);
  q.Hdr.Id = 4242;
  auto m = co_await client->ExchangeContext(ctx, q);
  cancel();
  Asked out;
  if (!m) {
    out.error = m.error().Text();
    co_return out;
  }
  out.id = m->Hdr.Id;
  for (const auto& ip : MsgToIP(*m)) out.ips.push_back(ip.String());
  for (const auto& rr : m->Answer)
    if (const auto* t = rr.As<msg::TXTData>())
      for (const auto& s : t->Txt) out.txt += s.size();
  co_return out;
}

// `names` asked in turn on one io_context; the connection is dropped after.
std::vector<Asked> Ask(const ClientPtr& client, std::vector<std::pair<std::string, std::uint16_t>> names) {
  std::vector<Asked> out;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    for (auto& [n, t] : names) out.push_back(co_await AskOnce(ex, client, n, t));
    client->ResetConnection();  // so that the loop runs out
  });
  return out;
}

// The client the nameserver transform makes of "quic://127.0.0.1:<port>",
// trusting the peer's certificate through the engine's custom roots.
ClientPtr DoQFor(const GoPeer& peer) {
  component::ca::ResetCertificate();
  EXPECT_TRUE(component::ca::AddCertificate(peer.CertPem()));
  config::NameServer ns;
  ns.Net = "quic";
  ns.Addr = "127.0.0.1:" + std::to_string(peer.Port());
  return Transform({ns}, nullptr).front();
}

TEST(DoQ, ExchangesThroughTheTransform) {
  GoPeer peer({"-role", "doq"});
  ASSERT_NE(peer.Port(), 0);
  auto client = DoQFor(peer);
  EXPECT_EQ(client->Address(), "127.0.0.1:" + std::to_string(peer.Port()));
  auto got = Ask(client, {{"a.test.", msg::TypeA}, {"big.test.", msg::TypeTXT}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].error, "");
  EXPECT_EQ(got[0].id, 4242);  // the caller's id, though the wire carried 0
  EXPECT_EQ(got[0].ips, std::vector<std::string>{"10.0.0.1"});
  // A 4 KB answer, written by the peer in two parts some time apart.
  EXPECT_EQ(got[1].error, "");
  EXPECT_EQ(got[1].txt, 16u * 255u);
  EXPECT_EQ(peer.LineWith("CONN"), "CONN 1 alpn=doq");
  EXPECT_EQ(peer.LineWith("QUERY"), "QUERY conn=1 id=0 fin=1");
  EXPECT_EQ(peer.LineWith("QUERY"), "QUERY conn=1 id=0 fin=1");  // one connection, a stream each
  component::ca::ResetCertificate();
}

TEST(DoQ, AClosedIdleConnectionIsReplacedWithinTheCall) {
  GoPeer peer({"-role", "doq", "-close-after", "1"});
  ASSERT_NE(peer.Port(), 0);
  auto client = DoQFor(peer);
  auto got = Ask(client, {{"a.test.", msg::TypeA}, {"b.test.", msg::TypeA}});
  EXPECT_EQ(got[0].error, "");
  EXPECT_EQ(got[1].error, "");
  EXPECT_EQ(got[1].ips, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(peer.LineWith("CONN"), "CONN 1 alpn=doq");
  EXPECT_EQ(peer.LineWith("CONN"), "CONN 2 alpn=doq");
  component::ca::ResetCertificate();
}

TEST(DoQ, AFailingFirstQueryIsNotRetried) {
  GoPeer peer({"-role", "doq", "-fail-first"});
  ASSERT_NE(peer.Port(), 0);
  auto client = DoQFor(peer);
  auto first = Ask(client, {{"a.test.", msg::TypeA}});
  EXPECT_NE(first[0].error, "");
  EXPECT_EQ(peer.LineWith("QUERY"), "QUERY conn=1 id=0 fin=1");
  // The next call opens a new connection (the failed one was dropped).
  auto second = Ask(client, {{"a.test.", msg::TypeA}});
  EXPECT_EQ(second[0].error, "");
  EXPECT_EQ(peer.LineWith("QUERY"), "QUERY conn=2 id=0 fin=1");
  component::ca::ResetCertificate();
}

TEST(DoQ, UntrustedServerAndRetryErrors) {
  GoPeer peer({"-role", "doq"});
  ASSERT_NE(peer.Port(), 0);
  component::ca::ResetCertificate();
  config::NameServer ns;
  ns.Net = "quic";
  ns.Addr = "127.0.0.1:" + std::to_string(peer.Port());
  auto got = Ask(Transform({ns}, nullptr).front(), {{"a.test.", msg::TypeA}});
  EXPECT_NE(got[0].error.find("opening quic connection to 127.0.0.1:"), std::string::npos) << got[0].error;
  EXPECT_NE(got[0].error.find("x509"), std::string::npos) << got[0].error;
  // "skip-cert-verify" lets it through.
  ns.Params["skip-cert-verify"] = "true";
  got = Ask(Transform({ns}, nullptr).front(), {{"a.test.", msg::TypeA}});
  EXPECT_EQ(got[0].error, "");

  namespace quic = transport::quic;
  EXPECT_TRUE(IsQUICRetryError(quic::ErrIdleTimeout));
  EXPECT_TRUE(IsQUICRetryError(quic::ErrStatelessReset));
  EXPECT_TRUE(IsQUICRetryError(Errorf("wrapped: {}", quic::Err0RTTRejected)));
  EXPECT_FALSE(IsQUICRetryError(quic::ErrHandshakeTimeout));
  EXPECT_FALSE(IsQUICRetryError(Error("other")));
}

}  // namespace
}  // namespace zentra::dns

namespace zentra::dns {
namespace {

// A query from another context reaches the connection through its owner.
TEST(DoQ, AQueryFromAnotherContextUsesTheSameConnection) {
  GoPeer peer({"-role", "doq"});
  ASSERT_NE(peer.Port(), 0);
  auto client = DoQFor(peer);
  zentra::testing::IoLoop owner, other;
  auto a = owner.Run(AskOnce(owner.io.get_executor(), client, "a.test.", msg::TypeA));
  auto b = other.Run(AskOnce(other.io.get_executor(), client, "b.test.", msg::TypeA));
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(b.ips, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(peer.LineWith("QUERY"), "QUERY conn=1 id=0 fin=1");
  EXPECT_EQ(peer.LineWith("QUERY"), "QUERY conn=1 id=0 fin=1");
  owner.Run([](ClientPtr c) -> Task<void> {
    c->ResetConnection();
    co_return;
  }(client));
  component::ca::ResetCertificate();
}

}  // namespace
}  // namespace zentra::dns
