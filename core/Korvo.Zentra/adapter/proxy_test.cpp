/*
 * Checks the proxy wrapper's JSON record, test-URL parsing, history bookkeeping and the live HEAD
 * test. The first cases need no network and feed `Record` directly, while the last two run a
 * loopback listener and send `URLTest` through a direct adapter. Some cases change process-wide
 * state, namely the delay hook, the unified-delay switch and the request time-out, and each puts
 * it back before it ends so that later tests are unaffected.
 */
#include "adapter/proxy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "common/http/http.h"
#include "hub/events/slots.h"
#include "common/net/socket/loopback.h"
#include "constant/metadata.h"

namespace zentra::adapter {
namespace {

TEST(ProxyWrapper, UntestedRecordHasEmptyHistoriesAndSortedKeys) {
  auto p = WrapProxyAdapter(outbound::NewRejectDrop());
  auto text = p->MarshalJSON();
  ASSERT_TRUE(text);
  // Parsing the dumped text into an ordered object keeps the keys in the order they were written,
  // so the comparison below checks the sorting as well as the names.
  auto j = nlohmann::ordered_json::parse(text->dump());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alive", "dialer-proxy", "extra", "history", "id", "interface", "mptcp",
                                            "name", "routing-mark", "smux", "tfo", "type", "udp", "uot", "xudp"}));
  EXPECT_EQ(j["name"], "REJECT-DROP");
  EXPECT_EQ(j["type"], "RejectDrop");
  EXPECT_EQ(j["alive"], true);
  EXPECT_EQ(j["history"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["extra"], nlohmann::ordered_json::object());
  // With no test on record the URL inherits the initial alive flag, yet it has no delay to report.
  EXPECT_TRUE(p->AliveForTestUrl("http://x/"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://x/"), constant::kNoDelay);
}

TEST(ProxyWrapper, TestUrlDestinations) {
  struct Case {
    std::string url, want;  // want: host:port, or the error text
  };
  // The cases cover an explicit port, the default ports 443 and 80, an IPv6 host that keeps its
  // brackets, and a scheme without a default port.
  for (const auto& c : {Case{"http://example.com:8080/x", "example.com:8080"},
                        Case{"https://[::1]/generate_204", "[::1]:443"}, Case{"http://127.0.0.1", "127.0.0.1:80"},
                        Case{"ftp://example.com/f", "ftp://example.com/f scheme not Support"}}) {
    auto m = URLToMetadata(c.url);
    const std::string got = m ? m->RemoteAddress() : m.error().Text();
    EXPECT_EQ(got, c.want) << c.url;
  }
}

TEST(ProxyWrapper, EveryTestIsRecordedAndHistoriesKeepTen) {
  auto p = WrapProxyAdapter(outbound::NewReject());
  std::vector<std::uint16_t> hooked;
  // The hook is process-wide and captures `hooked` by reference, so it has to be cleared before
  // this test returns.
  hub::events::slots::DelayTested.Fill([&](const std::string&, const std::string& name, std::uint16_t d) {
    EXPECT_EQ(name, "REJECT");
    hooked.push_back(d);
  });
  // The failure outweighs the `true` passed for an accepted status: the URL is marked not alive
  // and the hook gets 0.
  p->Record("u", Fail(Error("ftp://x scheme not Support")), true);
  EXPECT_FALSE(p->AliveForTestUrl("u"));
  // Together with the failure before and the 77 after, this makes 12 records: 0, 1 to 10, 77.
  // Keeping ten drops 0 and 1, so the oldest left is 2.
  for (std::uint16_t i = 1; i <= 10; ++i) p->Record("u", i, true);
  // Reachable with a status that is not accepted: overall alive, the URL not.
  p->Record("u", std::uint16_t{77}, false);
  hub::events::slots::DelayTested.Fill(nullptr);
  ASSERT_EQ(hooked.size(), 12u);
  EXPECT_EQ(hooked.front(), 0);
  auto history = p->GetDelayHistory();
  ASSERT_EQ(history.size(), kDelayHistoryLimit);
  EXPECT_EQ(history.front().delay, 2);
  EXPECT_EQ(history.back().delay, 77);
  auto extra = p->ExtraDelayHistories();
  EXPECT_FALSE(extra["u"].alive);
  // The URL's own history holds 0 for the unaccepted answer, where the overall history holds 77.
  EXPECT_EQ(extra["u"].history.back().delay, 0);
  EXPECT_TRUE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl("u"));
  EXPECT_EQ(p->LastDelayForTestUrl("u"), constant::kNoDelay);
}

// With unified delay the test sends two HEADs on one connection; the server
// sees both, with the URL's path and host.
TEST(ProxyWrapper, URLTestSendsHeadRequestsToTheServer) {
  std::vector<std::string> seen;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto l = common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
    EXPECT_TRUE(l);
    if (!l) co_return;
    const auto url = fmt::format("http://127.0.0.1:{}/generate_204?x=1", l->LocalAddr().port);
    auto serve = [&seen](common::net::socket::TcpListener& listener) -> Task<void> {
      // Accepts a single connection, so a second HEAD is seen only if it arrives on the same one.
      auto c = co_await listener.Accept();
      if (!c) co_return;
      co_await common::http::Serve(**c, [&seen](const common::http::ServerRequest& r) {
        for (const auto& [k, v] : r.headers)
          if (k == "host") seen.push_back(r.method + " " + r.target + " " + v);
        return common::http::ServerResponse{204, {}, {}};
      });
    };
    asio::co_spawn(ex, serve(*l), asio::detached);
    SetUnifiedDelay(true);
    auto p = WrapProxyAdapter(outbound::NewDirect());
    auto delay = co_await p->URLTest(context::Context::Background(), url, {});
    // Switched off again at once, as the setting would otherwise carry over into other tests.
    SetUnifiedDelay(false);
    EXPECT_TRUE(delay) << delay.error().Text();
    EXPECT_TRUE(p->AliveForTestUrl(url));
    l->Close();
  });
  const std::string one = seen.empty() ? "" : seen.front();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(one.starts_with("HEAD /generate_204?x=1 127.0.0.1:")) << one;
}

// A server that accepts and stays silent ends the test after the request's
// own time-out, though the caller allows more.
TEST(ProxyWrapper, URLTestRequestsHaveTheirOwnTimeout) {
  // Starts as an error that is no time-out, so if the listener cannot open, the time-out check at
  // the end reports it.
  Result<std::uint16_t> got = Fail(Error("not run"));
  const auto start = std::chrono::steady_clock::now();
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto l = common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
    if (!l) co_return;
    const auto url = fmt::format("http://127.0.0.1:{}/generate_204", l->LocalAddr().port);
    // Holds the accepted connection open without answering. Dropping it would close the socket,
    // and the client would see an end of stream instead of silence.
    common::net::ConnPtr held;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          if (auto c = co_await l->Accept()) held = std::move(*c);
        },
        asio::detached);
    // Far below the caller's 50 s, so the request's own limit is the earlier of the two deadlines.
    SetURLTestRequestTimeoutForTest(std::chrono::milliseconds(300));
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), std::chrono::seconds(50));
    auto p = WrapProxyAdapter(outbound::NewDirect());
    got = co_await p->URLTest(ctx, url, {});
    cancel();
    // Restores the default of 30 s for the tests that follow.
    SetURLTestRequestTimeoutForTest(std::chrono::seconds(30));
    EXPECT_FALSE(p->AliveForTestUrl(url));
    if (held) (void)held->Close();
    l->Close();
  });
  ASSERT_FALSE(got);
  // The error must still be recognizable as a time-out after passing through the HTTP client and
  // `URLTest`.
  EXPECT_TRUE(common::net::IsTimeout(got.error())) << got.error().Text();
  // Ended by the request's time-out, long before the caller's 50 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

}  // namespace
}  // namespace zentra::adapter
