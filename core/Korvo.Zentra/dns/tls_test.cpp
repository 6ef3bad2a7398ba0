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
  EXPECT_EQ(client->Address(), url);
  Answer first, second;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    first = co_await AskIn(ex, client, "doh.test");
    second = co_await AskIn(ex, client, "doh.test");  // on the kept connection
    client->ResetConnection();
  });
  EXPECT_EQ(first, Answer(want, ""));
  EXPECT_EQ(second, Answer(want, ""));
  // HTTP/3 alone: the server's QUIC does not answer, so the request fails.
  auto h3 = NewDoHClient(url, nullptr, false, {{"h3", "true"}}, nullptr, "");
  EXPECT_NE(Ask(h3, "doh.test").second.find("requesting " + h3->Address()), std::string::npos);
}

// A TCP relay in front of unbound that counts connections and can freeze
// the ones it carries (they stay open but pass nothing on).
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  static std::shared_ptr<Relay> Start(asio::any_io_executor ex, std::uint16_t to) {
    auto r = std::shared_ptr<Relay>(new Relay(ex, to));
    asio::co_spawn(ex, r->Serve(), asio::detached);
    return r;
  }
  std::uint16_t Port() const { return port_; }
  void FreezeCurrent() { ++generation_; }
  void Stop() {
    listener_->Close();
    for (auto& c : conns_) (void)c->Close();
  }
  int accepted = 0, open = 0, max_open = 0;

 private:
  Relay(asio::any_io_executor ex, std::uint16_t to) : to_(to) {
    listener_.emplace(*common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0}));
    port_ = listener_->LocalAddr().port;
  }
  Task<void> Serve() {
    auto self = shared_from_this();
    while (true) {
      auto in = co_await listener_->Accept();
      if (!in) co_return;
      const common::net::Addr to{"tcp", "127.0.0.1", to_};
      auto out = co_await common::net::socket::TcpConn::Dial(to);
      if (!out) continue;
      ++accepted;
      max_open = std::max(max_open, ++open);
      std::shared_ptr<common::net::Conn> a(std::move(*in)), b(std::move(*out));
      conns_.push_back(a);
      conns_.push_back(b);
      auto ex = co_await asio::this_coro::executor;
      const int gen = generation_;
      asio::co_spawn(ex, Pump(self, a, b, gen, true), asio::detached);
      asio::co_spawn(ex, Pump(self, b, a, gen, false), asio::detached);
    }
  }
  static Task<void> Pump(std::shared_ptr<Relay> self, std::shared_ptr<common::net::Conn> from,
                         std::shared_ptr<common::net::Conn> to, int gen, bool counts) {
    std::vector<std::byte> buf(16384);
    while (true) {
      auto n = co_await from->Read(buf);
      if (!n || self->generation_ != gen) break;
      const std::span<const std::byte> chunk(buf.data(), *n);
      if (!co_await to->Write(chunk)) break;
    }
    if (self->generation_ == gen) {
      (void)to->Close();
      if (counts) --self->open;
    }
  }
  std::optional<common::net::socket::TcpListener> listener_;
  std::uint16_t to_, port_ = 0;
  int generation_ = 0;
  std::vector<std::shared_ptr<common::net::Conn>> conns_;
};

// `AskIn` into `*out`; the last one to finish wakes `all`.
Task<void> AskInto(asio::any_io_executor ex, ClientPtr client, UnboundTest::Answer* out, std::shared_ptr<int> left,
                   std::shared_ptr<asio::steady_timer> all) {
  *out = co_await UnboundTest::AskIn(ex, client, "doh.test");
  if (--*left == 0) all->cancel();
}

// Six queries at once share at most two connections.
TEST_F(UnboundTest, DnsOverHttpsKeepsTwoConnections) {
  int accepted = 0, max_open = 0;
  std::vector<Answer> answers(6);
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto relay = Relay::Start(ex, server_->HTTPSPort());
    auto client = NewDoHClient("https://127.0.0.1:" + std::to_string(relay->Port()) + "/dns-query", nullptr, false,
                               {{"skip-cert-verify", "true"}}, nullptr, "");
    auto left = std::make_shared<int>(static_cast<int>(answers.size()));
    auto all = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    for (auto& a : answers) asio::co_spawn(ex, AskInto(ex, client, &a, left, all), asio::detached);
    (void)co_await all->async_wait(kAwait);
    accepted = relay->accepted;
    max_open = relay->max_open;
    client->ResetConnection();
    relay->Stop();
  });
  for (const auto& a : answers) EXPECT_EQ(a, Answer({"127.7.7.7"}, ""));
  EXPECT_LE(max_open, 2);
  EXPECT_LE(accepted, 2);
}

// A kept HTTP/2 connection that went silent fails its health ping, and the
// next query goes over a new connection instead of waiting out its limit.
TEST_F(UnboundTest, DnsOverHttpsPingsSilentConnection) {
  SetDoHPingIdleForTest(200ms);
  Answer first, second;
  int accepted = 0;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto relay = Relay::Start(ex, server_->HTTPSPort());
    auto client = NewDoHClient("https://127.0.0.1:" + std::to_string(relay->Port()) + "/dns-query", nullptr, false,
                               {{"skip-cert-verify", "true"}}, nullptr, "");
    first = co_await AskIn(ex, client, "doh.test");
    relay->FreezeCurrent();
    asio::steady_timer t(ex, 300ms);
    co_await t.async_wait(kAwait);
    // Without the ping this query would wait out its 5 s on the frozen one.
    second = co_await AskIn(ex, client, "doh.test");
    accepted = relay->accepted;
    client->ResetConnection();
    relay->Stop();
  });
  SetDoHPingIdleForTest(30s);
  EXPECT_EQ(first, Answer({"127.7.7.7"}, ""));
  EXPECT_EQ(second, Answer({"127.7.7.7"}, ""));
  EXPECT_EQ(accepted, 2);
}

// Our own HTTP/1.1 server sees what the client sends: id 0, no User-Agent;
// the caller gets its own id back. Another path gets 404.
TEST(DoH, PlainHttpRequestAndStatus) {
  std::vector<common::http::ServerRequest> seen;
  std::pair<std::vector<std::string>, std::string> good, missing, not_dns;
  std::string address;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto l = common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
    if (!l) co_return;
    const auto port = std::to_string(l->LocalAddr().port);
    common::http::Handler handler = [&](const common::http::ServerRequest& req) {
      seen.push_back(req);
      common::http::ServerResponse res;
      const auto q = req.target.find("?dns=");
      if (req.target.starts_with("/junk?")) {
        // Longer than any cut, and no DNS message.
        res.body = "<html>not dns</html>" + std::string(200, 'x') + "\x01<end>";
        return res;
      }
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
    auto junk = NewDoHClient("http://127.0.0.1:" + port + "/junk", nullptr, false, {}, nullptr, "");
    good = co_await UnboundTest::AskIn(ex, client, "plain.test");
    missing = co_await UnboundTest::AskIn(ex, other, "plain.test");
    not_dns = co_await UnboundTest::AskIn(ex, junk, "plain.test");
    client->ResetConnection();
    other->ResetConnection();
    junk->ResetConnection();
    l->Close();
  });
  EXPECT_EQ(good.first, std::vector<std::string>{"127.8.8.8"});
  EXPECT_EQ(good.second, "");
  // Named by the URL without its user information, path and all.
  const std::string port = address.substr(address.rfind(':') + 1, address.find('/', 7) - address.rfind(':') - 1);
  EXPECT_EQ(address, "http://127.0.0.1:" + port + "/dns-query");
  EXPECT_EQ(missing.second, "expected status 200, got 404 from http://127.0.0.1:" + port + "/elsewhere (resErr:<nil>)");
  // A body that is no DNS message is shown whole, as it came.
  EXPECT_NE(not_dns.second.find("unpacking response from http://127.0.0.1:" + port + "/junk: body is <html>not dns</html>" +
                                std::string(200, 'x') + "\x01<end>: "),
            std::string::npos)
      << not_dns.second;
  ASSERT_FALSE(seen.empty());
  for (const auto& [k, v] : seen.front().headers) EXPECT_NE(k, "user-agent");
  const auto q = seen.front().target.find("?dns=");
  auto wire = common::base64::Decode(seen.front().target.substr(q + 5), common::base64::Encoding::RawURL);
  ASSERT_TRUE(wire);
  auto query = msg::Unpack(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire->data()), wire->size()));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->Hdr.Id, 0);
}

// A nameserver URL that does not parse names itself in every exchange's
// error, without its user information.
TEST(DoH, UnparsableUrlFailsBuildingTheRequest) {
  auto client = NewDoHClient("https://user:secret@[::1/dns-query", nullptr, false, {}, nullptr, "");
  EXPECT_EQ(client->Address(), "https://[::1/dns-query");
  std::pair<std::vector<std::string>, std::string> got;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    got = co_await UnboundTest::AskIn(ex, client, "plain.test");
  });
  EXPECT_TRUE(got.first.empty());
  EXPECT_TRUE(got.second.starts_with("creating http request to https://[::1/dns-query: parse "))
      << got.second;
  EXPECT_EQ(got.second.find("secret"), std::string::npos) << got.second;
}

}  // namespace
}  // namespace zentra::dns
