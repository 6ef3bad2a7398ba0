#include "common/http/http.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "testing/read.h"

namespace zentra::common::http {
namespace {

using net::socket::RunTask;
using ::zentra::testing::ReadAll;

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A connected pair with kernel buffers between the ends, so a test can write
// before it reads.
Task<std::pair<net::ConnPtr, net::ConnPtr>> Pair() {
  auto p = co_await net::socket::LoopbackPair();
  EXPECT_TRUE(p);
  co_return std::pair<net::ConnPtr, net::ConnPtr>{std::move(p->first), std::move(p->second)};
}

// Reads exactly `n` bytes through `r`.
Task<std::string> ReadExactly(Reader& r, std::size_t n) {
  std::string out;
  std::array<std::byte, 64> buf;
  while (out.size() < n) {
    auto got = co_await r.ReadSome(std::span(buf).first(std::min(buf.size(), n - out.size())));
    if (!got) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  co_return out;
}

TEST(HttpHead, ResponseHeads) {
  struct Case {
    std::string head, err;
    int code = 0;
    std::string reason = {};
  };
  for (const auto& c : {
           Case{"HTTP/1.1 200 Connection established\r\n\r\n", "", 200, "Connection established"},
           Case{"HTTP/1.0 204\n\n", "", 204, ""},
           Case{"garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
           Case{"HTTP/1.1 20x OK\r\n\r\n", "malformed HTTP status code \"20x\""},
           Case{"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""},
           Case{"HTTP/x 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/x\""},
           Case{"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "malformed MIME header line: no colon"},
           Case{"HTTP/1.1 200 OK\r\n continued\r\n\r\n", "malformed MIME header line:  continued"},
       }) {
    auto r = ParseResponseHead(c.head);
    if (!c.err.empty()) {
      EXPECT_EQ(r ? "" : r.error().Text(), c.err) << c.head;
      continue;
    }
    ASSERT_TRUE(r) << c.head << r.error().Text();
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->reason, c.reason);
  }
}

TEST(HttpHead, RequestHeadKeepsOrderAndFoldsContinuations) {
  auto r = ParseRequestHead("GET http://a.test/x?y HTTP/1.0\r\nHost: a.test\r\nX-B:  1 \r\n\t2\r\nx-a: 3\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "http://a.test/x?y");
  EXPECT_EQ(r->minor, 0);
  EXPECT_EQ(r->headers.Get("x-b"), "1 2");
  EXPECT_EQ(r->headers.Write(), "Host: a.test\r\nX-B: 1 2\r\nx-a: 3\r\n");
  EXPECT_EQ(r->Write(), "GET http://a.test/x?y HTTP/1.0\r\nHost: a.test\r\nX-B: 1 2\r\nx-a: 3\r\n\r\n");
  EXPECT_EQ(ParseRequestHead("GET /\r\n\r\n").error().Text(), "malformed HTTP request");
  EXPECT_EQ(ParseRequestHead("GET / HTTP/one\r\n\r\n").error().Text(), "malformed HTTP version");
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\n: v\r\n\r\n").error().Text(), "malformed MIME header line: : v");
}

TEST(HttpHead, AmbiguousRequestFramingIsRefused) {
  struct Case {
    const char* head;
    const char* error;  // "" when it parses
  } cases[] = {
      {"POST / HTTP/1.1\r\nX-A: a\nContent-Length: 5\r\n\r\n", "malformed HTTP request: bare LF in head"},
      {"POST / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", "malformed HTTP request: bare CR in head"},
      {"POST / HTTP/1.1\r\nContent-Length: 3abc\r\n\r\n", "malformed HTTP request: bad Content-Length \"3abc\""},
      {"POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n", "malformed HTTP request: bad Content-Length \"+3\""},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "malformed HTTP request: bad Content-Length \"99999999999999999999\""},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\n",
       "malformed HTTP request: conflicting Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "malformed HTTP request: both Content-Length and Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", ""},
      {"POST / HTTP/1.1\nContent-Length:  3 \n\n", ""},  // bare LF throughout stays accepted
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRequestHead(c.head);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.head;
  }
}

TEST(HttpHead, HeadersTokensAndFraming) {
  Headers h;
  h.Add("Connection", "keep-alive, Upgrade");
  h.Add("Transfer-Encoding", "gzip, Chunked");
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  EXPECT_FALSE(h.HasToken("connection", "close"));
  EXPECT_TRUE(RequestFraming(h).chunked);
  EXPECT_EQ(ResponseFraming(h, "HEAD", 200).length, 0u);
  EXPECT_EQ(ResponseFraming(h, "GET", 304).length, 0u);
  Headers counted;
  counted.Set("Content-Length", "12");
  counted.Set("content-length", "7");
  EXPECT_EQ(counted.items.size(), 1u);
  EXPECT_EQ(ResponseFraming(counted, "GET", 200).length, 7u);
  EXPECT_FALSE(ResponseFraming(Headers{}, "GET", 200).length);  // until end of stream
  EXPECT_EQ(RequestFraming(Headers{}).length, 0u);
  EXPECT_EQ(ReasonPhrase(404), "Not Found");
  EXPECT_EQ(ReasonPhrase(103), "Early Hints");
  EXPECT_EQ(ReasonPhrase(299), "");
  EXPECT_EQ(HeadEnd("a\r\n\r\nb"), 5u);
  EXPECT_EQ(HeadEnd("a\n\nb"), 3u);
  EXPECT_FALSE(HeadEnd("a\r\nb\r\n"));
}

TEST(HttpBody, ChunkedBodiesDecodeAndRelay) {
  RunTask([](asio::any_io_executor) -> Task<void> {
    const std::string wire = "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\n\r\nnext";
    auto [a, b] = co_await Pair();
    co_await a->Write(Bytes(wire));
    Reader r(*b);
    Framing f;
    f.chunked = true;
    auto body = co_await ReadBody(r, f, 100);
    EXPECT_TRUE(body);
    EXPECT_EQ(body ? *body : body.error().Text(), "Wikipedia");
    auto rest = co_await ReadExactly(r, 4);
    EXPECT_EQ(rest, "next");

    // Relayed as it stands.
    auto [c, d] = co_await Pair();
    auto [e, g] = co_await Pair();
    co_await c->Write(Bytes(wire));
    Reader relay(*d);
    auto copied = co_await CopyBody(relay, *e, f);
    EXPECT_TRUE(copied);
    e->Close();
    auto got = co_await ReadAll(*g);
    EXPECT_EQ(got, wire.substr(0, wire.size() - 4));

    // Limits and broken framing.
    auto [h, i] = co_await Pair();
    const std::string big = "100000\r\n", bad = "zz\r\n";
    co_await h->Write(Bytes(big));
    Reader over(*i);
    auto refused = co_await ReadBody(over, f, 100);
    EXPECT_EQ(refused ? "" : refused.error().Text(), "http: body too large");
    auto [j, k] = co_await Pair();
    co_await j->Write(Bytes(bad));
    Reader broken(*k);
    auto malformed = co_await CopyBody(broken, *e, f);
    EXPECT_EQ(malformed ? "" : malformed.error().Text(), "malformed chunked encoding");
    EXPECT_EQ(EncodeChunk("abc") + EncodeChunk(""), "3\r\nabc\r\n0\r\n\r\n");
  });
}

// The client against the server helper, over one kept-alive connection.
TEST(HttpClient, ExchangesWithTheServerHelper) {
  RunTask([](asio::any_io_executor ex) -> Task<void> {
    auto [client_end, server_end] = co_await Pair();
    std::shared_ptr<net::Conn> server(std::move(server_end));
    Handler handler = [](const ServerRequest& req) {
      ServerResponse res;
      res.headers = {{"X-Method", req.method}};
      res.body = req.target + "|" + req.body;
      if (req.target == "/missing") res.status = 404;
      return res;
    };
    asio::co_spawn(ex, [server, handler]() -> Task<void> { co_await Serve(*server, handler); }, asio::detached);
    Client client(*client_end);
    RequestHead post;
    post.method = "POST";
    post.target = "/a?b";
    post.headers.Add("Host", "x");
    auto r = co_await client.Exchange(post, "payload");
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->head.code, 200);
      EXPECT_EQ(r->head.headers.Get("x-method"), "POST");
      EXPECT_EQ(r->body, "/a?b|payload");
    }
    RequestHead head;
    head.method = "HEAD";
    head.target = "/missing";
    auto second = co_await client.Exchange(head);
    EXPECT_TRUE(second);
    if (second) {
      EXPECT_EQ(second->head.code, 404);
      EXPECT_EQ(second->head.reason, "Not Found");
      EXPECT_EQ(second->body, "");  // a reply to HEAD has no body, whatever its length says
    }
    client_end->Close();
  });
}

TEST(HttpClient, BodyLimitAndTruncatedBody) {
  RunTask([](asio::any_io_executor) -> Task<void> {
    for (const auto& [reply, want] :
         {std::pair<std::string, std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "http: body too large"},
          {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "unexpected EOF"}}) {
      auto [a, b] = co_await Pair();
      Client client(*a, Client::Limits{1024, 10});
      co_await b->Write(Bytes(reply));
      b->Close();
      RequestHead get;
      get.method = "GET";
      get.target = "/";
      auto r = co_await client.Exchange(get);
      EXPECT_EQ(r ? "" : r.error().Text(), want) << reply;
    }
  });
}

TEST(Http, CanonicalHeaderKey) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : {Case{"content-type", "Content-Type"}, Case{"USER-AGENT", "User-Agent"},
                        Case{"x-multi-word-key", "X-Multi-Word-Key"}, Case{"etag", "Etag"}, Case{"-x", "-X"},
                        Case{"bad key", "bad key"}, Case{"a:b", "a:b"}, Case{"", ""}})
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zentra::common::http
