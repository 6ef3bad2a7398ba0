#include "component/tls/conn.h"

#include <gtest/gtest.h>

#include "common/net/socket/tcp_conn.h"
#include "component/ca/ca.h"
#include "component/tls/conn_testing.h"

namespace zentra::component::tls {
namespace {

namespace net = common::net;
using net::socket::TcpConn;
using tlstest::Exchange;
using tlstest::ServerConfig;

TEST(Conn, HandshakeNegotiatesAlpnAndCarriesData) {
  auto server = ServerConfig();
  server.next_protos = {"h2", "http/1.1"};
  Config client;
  client.insecure_skip_verify = true;
  client.server_name = "example.test";
  client.next_protos = {"http/1.1", "h2"};
  const std::string message(100000, 'x');
  auto out = Exchange(server, client, message);
  ASSERT_TRUE(out.client) << out.client.error().Text();
  ASSERT_TRUE(out.server) << out.server.error().Text();
  EXPECT_EQ(out.client_state.negotiated_protocol, "h2");  // the server's preference
  EXPECT_EQ(out.client_state.version, kVersionTLS13);
  EXPECT_EQ(out.server_state.server_name, "example.test");
  EXPECT_EQ(out.client_state.peer_certificates.size(), 1u);
  EXPECT_EQ(out.echoed, message);
  EXPECT_EQ(out.offered, (std::vector<std::string>{"http/1.1", "h2"}));
}

TEST(Conn, UpstreamIsThePlainConnection) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  Conn conn(std::make_unique<TcpConn>(std::move(s)), Config{}, Conn::Side::kServer);
  EXPECT_NE(dynamic_cast<TcpConn*>(conn.Upstream()), nullptr);
  EXPECT_NE(net::FindCapability<net::HalfCloser>(conn), nullptr);
}

TEST(Conn, VerificationFailures) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no server name", [](Config& c) { c.server_name.clear(); },
       "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"},
      {"untrusted root", [](Config& c) { c.root_cas = std::make_shared<CertPool>(); },
       "tls: failed to verify certificate: x509: self-signed certificate"},
      {"peer check refuses",
       [](Config& c) {
         c.insecure_skip_verify = true;
         c.verify_peer_certificate = [](const RawCerts&) -> Result<void> { return Fail(Error("refused")); };
       },
       "refused"},
  };
  for (const auto& tc : cases) {
    Config client;
    client.server_name = "localhost";
    tc.set(client);
    auto out = Exchange(ServerConfig(), client, "hi");
    ASSERT_FALSE(out.client) << tc.name;
    EXPECT_EQ(out.client.error().Text(), tc.want) << tc.name;
    EXPECT_FALSE(out.server) << tc.name;
  }
}

TEST(Conn, OfferedAlpnCanBeReplacedBeforeHandshake) {
  auto server = ServerConfig();
  server.next_protos = {"h2", "http/1.1"};
  Config client;
  client.insecure_skip_verify = true;
  client.next_protos = {"h2", "http/1.1"};
  auto out = Exchange(server, client, "hi", [](Conn& c) { ASSERT_TRUE(c.SetOfferedAlpn({"http/1.1"})); });
  ASSERT_TRUE(out.client) << out.client.error().Text();
  EXPECT_EQ(out.client_state.negotiated_protocol, "http/1.1");
  EXPECT_EQ(out.offered, std::vector<std::string>{"http/1.1"});
}

TEST(ClientAuthTypeFromString, Table) {
  const std::pair<const char*, ClientAuthType> cases[] = {
      {"request", ClientAuthType::kRequestClientCert},
      {"require-any", ClientAuthType::kRequireAnyClientCert},
      {"verify-if-given", ClientAuthType::kVerifyClientCertIfGiven},
      {"require-and-verify", ClientAuthType::kRequireAndVerifyClientCert},
      {"require-and-verify ", ClientAuthType::kNoClientCert},
      {"Request", ClientAuthType::kNoClientCert},
      {"", ClientAuthType::kNoClientCert},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ClientAuthTypeFromString(text), want) << text;
}

}  // namespace
}  // namespace zentra::component::tls
