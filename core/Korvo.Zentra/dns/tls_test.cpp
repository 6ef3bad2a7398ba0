// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// DNS over TLS (and, once the HTTP client is there, over HTTPS) against
// unbound with its own test certificate.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "dns/client.h"
#include "dns/dns_testing.h"

namespace zentra::dns {
namespace {

using namespace std::chrono_literals;

class UnboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(dnstest::HaveProgram(dnstest::kUnbound)) << "unbound is missing (scripts/install-deps.sh)";
    server_ = new dnstest::Unbound({"dot.test. 300 IN A 127.6.6.6", "doh.test. 300 IN A 127.7.7.7"});
    ASSERT_TRUE(server_->Ready()) << "unbound did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The addresses `client` gets for `name`, or the error text.
  static std::pair<std::vector<std::string>, std::string> Ask(const ClientPtr& client, const std::string& name) {
    std::pair<std::vector<std::string>, std::string> out;
    common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
      auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 20s);
      Msg q;
      q.SetQuestion(name, msg::TypeA);
      auto m = co_await client->ExchangeContext(ctx, q);
      cancel();
      if (!m) {
        out.second = m.error().Text();
        co_return;
      }
      if (m->Hdr.Id != q.Hdr.Id) out.second = "answer has another id";
      for (const auto& ip : MsgToIP(*m)) out.first.push_back(ip.String());
    });
    return out;
  }

  static dnstest::Unbound* server_;
};
dnstest::Unbound* UnboundTest::server_ = nullptr;

TEST_F(UnboundTest, DnsOverTls) {
  const std::string addr = "127.0.0.1:" + std::to_string(server_->TLSPort());
  const auto want = dnstest::Kdig(server_->TLSPort(), "dot.test", "A", "+tls");
  ASSERT_EQ(want, std::vector<std::string>{"127.6.6.6"});

  auto skip = NewClient(addr, nullptr, "tcp-tls", {{"skip-cert-verify", "true"}}, nullptr, "");
  EXPECT_EQ(Ask(skip, "dot.test").first, want);

  // "True" is not "true": the unknown certificate is refused.
  auto strict = NewClient(addr, nullptr, "tcp-tls", {{"skip-cert-verify", "True"}}, nullptr, "");
  auto refused = Ask(strict, "dot.test");
  EXPECT_TRUE(refused.first.empty());
  EXPECT_FALSE(refused.second.empty());

  // Trusted once the engine's pool holds it.
  std::ifstream in(server_->CertPath());
  std::stringstream pem;
  pem << in.rdbuf();
  ASSERT_TRUE(component::ca::AddCertificate(pem.str()));
  EXPECT_EQ(Ask(strict, "dot.test").first, want);
  component::ca::ResetCertificate();
  EXPECT_EQ(server_->Queries("dot.test", "A"), 3);  // kdig's, then two of ours
}

}  // namespace
}  // namespace zentra::dns
