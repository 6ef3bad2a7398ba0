// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/http-obfs/http_obfs.h"

#include <set>

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"

namespace zentra::transport::http_obfs {
namespace {

using net::socket::LoopbackPair;
using net::socket::RunTask;

TEST(HttpObfs, RequestHeads) {
  struct Case {
    HTTPConfig cfg;
    std::string line;  // the request line and the Host line
  };
  const Case cases[] = {
      {{.Host = "example.test", .Path = {"/a"}}, "GET /a HTTP/1.1\r\nHost: example.test:80\r\n"},
      {{.Method = "POST", .Host = "::1", .Path = {"/b"}}, "POST /b HTTP/1.1\r\nHost: [::1]:80\r\n"},
  };
  for (const auto& c : cases) {
    auto head = HttpConn::RequestHead(c.cfg, 3);
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_TRUE(head->starts_with(c.line)) << *head;
    EXPECT_NE(head->find("\r\nContent-Length: 3\r\n"), std::string::npos);
  }
  EXPECT_EQ(HttpConn::RequestHead({.Host = "h"}, 0).error().Text(), "path is empty");

  // Three candidate hosts are all used; "Host" never goes out as a line of
  // its own; other names are canonical; an empty value list is skipped.
  HTTPConfig cfg{.Host = "fallback",
                 .Path = {"/x"},
                 .Headers = {{"Host", {"a.test", "b.test", "c.test"}}, {"x-tag", {"t"}}, {"empty", {}}}};
  std::set<std::string> hosts;
  for (int i = 0; i < 200; ++i) {
    auto head = *HttpConn::RequestHead(cfg, 0);
    const auto at = head.find("Host: ") + 6;
    hosts.insert(head.substr(at, head.find("\r\n", at) - at));
    EXPECT_EQ(head.find("Host: ", at), std::string::npos);
    EXPECT_NE(head.find("\r\nX-Tag: t\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Empty"), std::string::npos);
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"a.test:80", "b.test:80", "c.test:80"}));
}

TEST(HttpObfs, StreamAfterTheHeads) {
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto* peer = pair->second.get();
    HttpConn c(std::move(pair->first), std::make_shared<HTTPConfig>(HTTPConfig{.Host = "h", .Path = {"/p"}}));
    const std::string first = "hello";
    co_await c.Write(std::as_bytes(std::span(first.data(), first.size())));
    co_await c.Write(std::as_bytes(std::span("!", 1)));
    common::http::Reader reader(*peer);
    auto head = co_await reader.ReadHead();
    EXPECT_TRUE(head && head->starts_with("GET /p HTTP/1.1\r\n"));
    std::byte body[6];
    auto n = co_await reader.ReadSome(body);
    std::string got(reinterpret_cast<const char*>(body), n ? *n : 0);
    if (got.size() < 6) {
      auto more = co_await reader.ReadSome(std::span(body).subspan(got.size()));
      if (more) got.append(reinterpret_cast<const char*>(body) + got.size(), *more);
    }
    EXPECT_EQ(got, "hello!");
    // A 404 head is skipped; what came in the same segment is the first read.
    const std::string reply = "HTTP/1.1 404 Not Found\r\nX: y\r\n\r\ndata";
    co_await peer->Write(std::as_bytes(std::span(reply.data(), reply.size())));
    std::byte buf[16];
    auto r = co_await c.Read(buf);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *r), "data");
    }
    (void)c.Close();
  });
}

}  // namespace
}  // namespace zentra::transport::http_obfs
