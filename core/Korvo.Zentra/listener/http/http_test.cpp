#include "listener/http/http.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/deadline/pipe.h"
#include "common/net/socket/loopback.h"
#include "testing/read.h"

namespace zentra::listener::http {
namespace {

using namespace std::chrono_literals;
using ::zentra::testing::ReadAll;

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// One upstream connection as the destination saw it.
struct Upstream {
  std::string received;
  net::Conn* conn = nullptr;  // while it is open
  bool closed = false;        // the inbound closed it
};

// A destination behind the tunnel that reads what it is sent and answers
// each request once `answer_after` bytes have come, or never when
// `answer_after` is 0, until its connection closes.
class Destination final : public constant::Tunnel {
 public:
  explicit Destination(std::size_t answer_after = 0) : answer_after_(answer_after) {}
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    hosts.push_back(m->Host);
    auto up = std::make_shared<Upstream>();
    up->conn = conn.get();
    upstreams.push_back(up);
    std::array<std::byte, 4096> buf;
    std::size_t answered = 0;
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      up->received.append(reinterpret_cast<const char*>(buf.data()), *n);
      while (answer_after_ != 0 && up->received.size() >= (answered + 1) * answer_after_) {
        ++answered;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(answered % 10);
        if (!co_await conn->Write(Bytes(reply))) break;
      }
    }
    up->closed = true;
    up->conn = nullptr;
  }
  // Offered when `dial_sends_first` is set: the upstream connection is one
  // end of a pipe whose other end is served as above; with
  // `*dial_sends_first` the request's head goes out with the dial, as over a
  // connection that waits for its handshake.
  Task<Result<constant::DialedStream>> DialTCP(constant::MetadataPtr m, std::span<const std::byte> first) override {
    if (!dial_sends_first) co_return Fail(constant::ErrDialNotOffered);
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = common::net::deadline::Pipe(ex);
    asio::co_spawn(ex, HandleTCPConn(std::move(far), std::move(m)), asio::detached);
    if (*dial_sends_first && !co_await near->Write(first)) co_return Fail(Error("write failed"));
    co_return constant::DialedStream{std::move(near), *dial_sends_first};
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
  std::optional<bool> dial_sends_first;
  std::vector<std::shared_ptr<Upstream>> upstreams;
  std::vector<std::string> hosts;

 private:
  std::size_t answer_after_;
};

// Sends `request` to an inbound in front of `dest` and gives everything it
// answers until it closes. The request is written beside the reading: an
// inbound may answer and close before it has read all of it.
std::string Exchange(Destination& dest, const std::string& request) {
  std::string got;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto [near, server] = common::net::deadline::Pipe(ex);
    std::shared_ptr<net::Conn> client = std::move(near);
    asio::co_spawn(ex, HandleConn(std::move(server), dest, nullptr, {}), asio::detached);
    asio::co_spawn(
        ex, [client, &request]() -> Task<void> { (void)co_await client->Write(Bytes(request)); }, asio::detached);
    got = co_await ReadAll(*client);
    client->Close();
  });
  return got;
}

// Waits, within a bound that only keeps a broken build from hanging, until
// `done` holds.
Task<bool> Eventually(const std::function<bool()>& done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && !done(); ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(kAwait);
  }
  co_return done();
}

// The fixed hop-by-hop names and those the first Connection line lists go,
// whatever their case; a short list and a long one (looked up another way)
// give the same answer, and every other line stays in its order.
TEST(HttpHeaders, HopByHopLinesAreRemoved) {
  std::string long_list = "Keep-Alive";
  for (int i = 0; i < 12; ++i) long_list += ", X-Hop-" + std::to_string(i);
  struct Case {
    const char* name;
    std::string connection;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"no Connection line", "", {"Accept", "X-Hop-3", "Keep-Alive"}},
      {"short list", "keep-alive, x-hop-3", {"Accept"}},
      {"spaces and empty tokens", " ,X-HOP-3 ,, ", {"Accept", "Keep-Alive"}},
      {"long list", long_list, {"Accept"}},
  };
  for (const auto& c : cases) {
    Headers h;
    h.Add("TE", "trailers");
    h.Add("Accept", "*/*");
    if (!c.connection.empty()) h.Add("Connection", c.connection);
    h.Add("Transfer-Encoding", "chunked");
    h.Add("X-Hop-3", "a");
    h.Add("Proxy-Connection", "keep-alive");
    h.Add("Keep-Alive", "timeout=4");
    h.Add("upgrade", "websocket");
    RemoveHopByHopHeaders(h);
    std::vector<std::string> kept;
    for (const auto& [name, value] : h.items) kept.push_back(name);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// A client that goes away while its request waits for the destination's
// answer aborts that request: the upstream connection is closed. A request
// with a body is watched while its body is read, and after.
TEST(HttpInboundWatcher, ClientLeavingAbortsTheRequestInFlight) {
  const std::string get = "GET http://a.test/slow HTTP/1.1\r\nHost: a.test\r\nProxy-Connection: keep-alive\r\n\r\n";
  const std::string post =
      "POST http://a.test/slow HTTP/1.1\r\nHost: a.test\r\nProxy-Connection: keep-alive\r\n"
      "Content-Length: 5\r\n\r\nhello";
  for (const auto& req : {get, post}) {
    Destination dest;
    bool sent_whole = false, aborted = false;
    common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
      auto [client, server] = common::net::deadline::Pipe(ex);
      asio::co_spawn(ex, HandleConn(std::move(server), dest, nullptr, {}), asio::detached);
      (void)co_await client->Write(Bytes(req));
      sent_whole = co_await Eventually([&] {
        return !dest.upstreams.empty() && dest.upstreams[0]->received.ends_with(req.ends_with("hello") ? "hello" : "\r\n\r\n");
      });
      client->Close();
      aborted = co_await Eventually([&] { return !dest.upstreams.empty() && dest.upstreams[0]->closed; });
      // Without the abort the inbound would wait for good: end it.
      if (!aborted && !dest.upstreams.empty() && dest.upstreams[0]->conn) dest.upstreams[0]->conn->Close();
    });
    EXPECT_TRUE(sent_whole) << req;
    EXPECT_TRUE(aborted) << req;
  }
}

// The watcher's look at the client takes nothing away: a request sent while
// the previous one is still being answered is served next, on the same
// upstream connection, in order.
TEST(HttpInboundWatcher, PipelinedRequestIsServedAfterTheWatchedOne) {
  const std::string one = "GET http://a.test/1 HTTP/1.1\r\nHost: a.test\r\nProxy-Connection: keep-alive\r\n\r\n";
  const std::string two = "GET http://a.test/2 HTTP/1.1\r\nHost: a.test\r\n\r\n";
  // The destination sees each request rewritten, 47 bytes: it answers each
  // one once it has come whole.
  Destination dest(std::string("GET /1 HTTP/1.1\r\nHost: a.test\r\n\r\n").size());
  std::string got;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto [client, server] = common::net::deadline::Pipe(ex);
    asio::co_spawn(ex, HandleConn(std::move(server), dest, nullptr, {}), asio::detached);
    (void)co_await client->Write(Bytes(one + two));
    got = co_await ReadAll(*client);
    client->Close();
  });
  ASSERT_EQ(dest.upstreams.size(), 1u);
  EXPECT_EQ(dest.upstreams[0]->received,
            "GET /1 HTTP/1.1\r\nHost: a.test\r\n\r\nGET /2 HTTP/1.1\r\nHost: a.test\r\n\r\n");
  const auto first = got.find("\r\n\r\n1");
  const auto second = got.find("\r\n\r\n2");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_LT(first, second) << got;
}

// A request answered without its body being read (its destination could
// not be dialled, or it is refused) ends the connection after the answer: the
// body is no request, however it looks.
TEST(HttpInbound, UnreadBodyIsNotReadAsTheNextRequest) {
  const std::string inner = "GET http://b.test/ HTTP/1.1\r\nHost: b.test\r\nProxy-Connection: keep-alive\r\n\r\n";
  const std::string framing = "Proxy-Connection: keep-alive\r\nContent-Length: " + std::to_string(inner.size());
  struct Case {
    std::string head, status;
  } cases[] = {
      {"POST http://a.test:99999/ HTTP/1.1\r\nHost: a.test:99999\r\n", "HTTP/1.1 400 "},  // no URL
      {"POST http://a.test/ HTTP/1.1\r\nHost: a.test:99999\r\n", "HTTP/1.1 502 "},        // no address
      {"POST / HTTP/1.1\r\nHost: a.test\r\n", "HTTP/1.1 400 "},                             // origin form
  };
  for (const auto& c : cases) {
    Destination dest(1);
    const std::string got = Exchange(dest, c.head + framing + "\r\n\r\n" + inner);
    EXPECT_TRUE(dest.hosts.empty()) << c.head;
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.head << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.head << got;
  }
}

// A client that asks to close after its request has its upstream connection
// closed after the answer; the destination gets no "Connection" line, nor the
// headers the client's line named, whether the client closes or keeps on.
TEST(HttpInbound, ClientsCloseEndsTheUpstreamWithoutAConnectionLine) {
  const std::string plain = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string cases[] = {
      "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n",
      "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: x-a, Close\r\nX-A: 1\r\n\r\n",
      "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: close, X-Secret\r\nX-Secret: 1\r\n\r\n",
      "GET http://a.test/ HTTP/1.0\r\nHost: a.test\r\n\r\n",
      "GET http://a.test/ HTTP/1.0\r\nHost: a.test\r\nConnection: keep-alive\r\n\r\n",
      "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n",
  };
  for (const auto& request : cases) {
    Destination dest(plain.size());
    const std::string got = Exchange(dest, request);
    ASSERT_EQ(dest.upstreams.size(), 1u) << request;
    EXPECT_EQ(dest.upstreams[0]->received, plain) << request;
    EXPECT_TRUE(dest.upstreams[0]->closed) << request;
    EXPECT_NE(got.find(" 200 OK\r\n"), std::string::npos) << request << got;
  }
}

// A head that does not parse ends the connection without a byte; one too
// large is answered 431, one that frames its body ambiguously 400.
TEST(HttpInbound, BadHeadsEndTheConnection) {
  const struct {
    std::string request, answer;
  } cases[] = {
      {"GARBAGE\r\n\r\n", ""},
      {"GET http://a.test/ HTTP/1.1\r\nno colon here\r\n\r\n", ""},
      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3abc\r\n\r\nabc", "HTTP/1.1 400 "},
      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\nX: 1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET http://a.test/ HTTP/1.1\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    Destination dest(1);
    const std::string got = Exchange(dest, c.request);
    EXPECT_TRUE(dest.hosts.empty()) << c.request.substr(0, 60);
    if (c.answer.empty()) {
      EXPECT_EQ(got, "") << c.request.substr(0, 60);
    } else {
      EXPECT_EQ(got.rfind(c.answer, 0), 0u) << c.request.substr(0, 60) << got;
    }
  }
}

// An upstream connection the tunnel dialed for the inbound gets each head
// once, whether the dial carried the first one or not; it serves the next
// request of a kept connection, and it is closed once the client asked to
// close.
TEST(HttpInbound, DialedUpstreamGetsEachHeadOnce) {
  const std::string single = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string one = "GET http://a.test/1 HTTP/1.1\r\nHost: a.test\r\nProxy-Connection: keep-alive\r\n\r\n";
  const std::string two = "GET http://a.test/2 HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
  const std::string two_up = "GET /2 HTTP/1.1\r\nHost: a.test\r\n\r\n";
  struct Case {
    std::string request, upstream;
    std::size_t answer_after;
    int answers;
  } cases[] = {
      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n", single, single.size(), 1},
      {one + two, "GET /1 HTTP/1.1\r\nHost: a.test\r\n\r\n" + two_up, std::string("GET /1 HTTP/1.1\r\nHost: a.test\r\n\r\n").size(), 2},
  };
  for (const auto& c : cases) {
    for (const bool sends_first : {false, true}) {
      Destination dest(c.answer_after);
      dest.dial_sends_first = sends_first;
      const std::string got = Exchange(dest, c.request);
      ASSERT_EQ(dest.upstreams.size(), 1u) << c.request << sends_first;
      EXPECT_EQ(dest.upstreams[0]->received, c.upstream) << sends_first;
      EXPECT_TRUE(dest.upstreams[0]->closed) << sends_first;
      int answers = 0;
      for (auto at = got.find(" 200 OK\r\n"); at != std::string::npos; at = got.find(" 200 OK\r\n", at + 1)) ++answers;
      EXPECT_EQ(answers, c.answers) << sends_first << got;
    }
  }
}

}  // namespace
}  // namespace zentra::listener::http
