// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// DNS over TLS (and, once the HTTP client is there, over HTTPS) against
// unbound with its own test certificate.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/base64/base64.h"
#include "common/http/http.h"
#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "dns/client.h"
#include "dns/dns_testing.h"

namespace zentra::dns {
namespace {

using namespace std::chrono_literals;

class UnboundTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ASSERT_TRUE(dnstest::HaveProgram(dnstest::kUnbound)) << "unbound is missing (scripts/install-deps.sh)";
    server_ = new dnstest::Unbound({"dot.test. 300 IN A 127.6.6.6", "doh.test. 300 IN A 127.7.7.7"});
    ASSERT_TRUE(server_->Ready()) << "unbound did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  using Answer = std::pair<std::vector<std::string>, std::string>;

  // The addresses `client` gets for `name` (with id 4242), or the error text.
  static Task<Answer> AskIn(asio::any_io_executor ex, ClientPtr client, std::string name) {
    Answer out;
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 20s);
    Msg q;
    q.SetQuestion(name, msg::TypeA);
    q.Hdr.Id = 4242;
    auto m = co_await client->ExchangeContext(ctx, q);
    cancel();
    if (!m) {
      out.second = m.error().Text();
      co_return out;
    }
    if (m->Hdr.Id != 4242) out.second = "answer has another id";
    for (const auto& ip : MsgToIP(*m)) out.first.push_back(ip.String());
    co_return out;
  }

  // `AskIn` on an io_context of its own; the client keeps no connection.
  static Answer Ask(const ClientPtr& client, const std::string& name) {
    Answer out;
    common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
      out = co_await AskIn(ex, client, name);
      client->ResetConnection();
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

// Over HTTP/2 (unbound offers only that) the answer is what kdig reads.
TEST_F(UnboundTest, DnsOverHttps) {
  const std::string url = "https://127.0.0.1:" + std::to_string(server_->HTTPSPort()) + "/dns-query";
  const auto want = dnstest::Kdig(server_->HTTPSPort(), "doh.test", "A", "+https");
  ASSERT_EQ(want, std::vector<std::string>{"127.7.7.7"});
  auto client = NewDoHClient(url, nullptr, false, {{"skip-cert-verify", "true"}}, nullptr, "");
  EXPECT_EQ(client->Address(), "https://127.0.0.1:" + std::to_string(server_->HTTPSPort()));
  Answer first, second;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    first = co_await AskIn(ex, client, "doh.test");
    second = co_await AskIn(ex, client, "doh.test");  // on the kept connection
    client->ResetConnection();
  });
  EXPECT_EQ(first, Answer(want, ""));
  EXPECT_EQ(second, Answer(want, ""));
  // HTTP/3 alone cannot be reached yet.
  auto h3 = NewDoHClient(url, nullptr, false, {{"h3", "true"}}, nullptr, "");
  EXPECT_NE(Ask(h3, "doh.test").second.find("HTTP1/1 and HTTP2 are not supported by this upstream"), std::string::npos);
}

// Our own HTTP/1.1 server sees what the client sends: id 0, no User-Agent;
// the caller gets its own id back. Another path gets 404.
TEST(DoH, PlainHttpRequestAndStatus) {
  std::vector<common::http::ServerRequest> seen;
  std::pair<std::vector<std::string>, std::string> good, missing;
  std::string address;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto l = common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
    if (!l) co_return;
    const auto port = std::to_string(l->LocalAddr().port);
    common::http::Handler handler = [&](const common::http::ServerRequest& req) {
      seen.push_back(req);
      common::http::ServerResponse res;
      const auto q = req.target.find("?dns=");
      if (!req.target.starts_with("/dns-query?") || q == std::string::npos) {
        res.status = 404;
        return res;
      }
      auto wire = common::base64::Decode(req.target.substr(q + 5), common::base64::Encoding::RawURL);
      auto query = msg::Unpack(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire->data()), wire->size()));
      Msg a;
      a.SetReply(*query);
      msg::RR rr;
      rr.Name = query->Question.front().Name;
      rr.Type = msg::TypeA;
      rr.Ttl = 60;
      rr.Data = msg::AData{common::netip::Addr::From4({127, 8, 8, 8})};
      a.Answer.push_back(rr);
      auto packed = *msg::Pack(a);
      res.headers.push_back({"Content-Type", "application/dns-message"});
      res.body.assign(packed.begin(), packed.end());
      return res;
    };
    asio::co_spawn(
        ex,
        [&l, &handler, ex]() -> Task<void> {
          while (true) {
            auto c = co_await l->Accept();
            if (!c) co_return;
            std::shared_ptr<common::net::Conn> conn(std::move(*c));
            asio::co_spawn(
                ex,
                [conn, &handler]() -> Task<void> {
                  co_await common::http::Serve(*conn, handler);
                  (void)conn->Close();
                },
                asio::detached);
          }
        },
        asio::detached);
    auto client = NewDoHClient("http://user:secret@127.0.0.1:" + port + "/dns-query", nullptr, false, {}, nullptr, "");
    address = client->Address();
    auto other = NewDoHClient("http://127.0.0.1:" + port + "/elsewhere", nullptr, false, {}, nullptr, "");
    good = co_await UnboundTest::AskIn(ex, client, "plain.test");
    missing = co_await UnboundTest::AskIn(ex, other, "plain.test");
    client->ResetConnection();
    other->ResetConnection();
    l->Close();
  });
  EXPECT_EQ(good.first, std::vector<std::string>{"127.8.8.8"});
  EXPECT_EQ(good.second, "");
  EXPECT_EQ(address.find("secret"), std::string::npos);
  EXPECT_EQ(missing.second, "expected status 200, got 404 from http://127.0.0.1:" +
                                address.substr(address.rfind(':') + 1) + " (resErr:<nil>)");
  ASSERT_FALSE(seen.empty());
  for (const auto& [k, v] : seen.front().headers) EXPECT_NE(k, "user-agent");
  const auto q = seen.front().target.find("?dns=");
  auto wire = common::base64::Decode(seen.front().target.substr(q + 5), common::base64::Encoding::RawURL);
  ASSERT_TRUE(wire);
  auto query = msg::Unpack(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire->data()), wire->size()));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->Hdr.Id, 0);
}

}  // namespace
}  // namespace zentra::dns
