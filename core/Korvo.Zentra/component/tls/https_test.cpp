/*
 * Tests the choice of handshake time-out and runs the HTTPS server against real clients over
 * loopback. HttpsPeer serves on its own thread with a handler that echoes method, target, protocol
 * and body, so a single output string shows what the server understood. The programs curl, with
 * HTTP/2 support, and nghttp must be installed, because the test compares what they print.
 */
#include "component/tls/https.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "component/tls/conn_testing.h"
#include "component/tls/listener.h"

namespace zentra::component::tls {
namespace {

using namespace std::chrono_literals;

TEST(HandshakeTimeout, SmallestPositive) {
  struct Case {
    std::chrono::nanoseconds header, read, write;
    std::optional<std::chrono::nanoseconds> want;
  };
  // Zero and negative values count as unset, so the last row passes over -1s and takes 2s.
  const Case cases[] = {
      {5s, 0s, 30s, 5s},
      {0s, 0s, 0s, std::nullopt},
      {0s, 7s, 3s, 3s},
      {-1s, 0s, 2s, 2s},
  };
  for (const auto& tc : cases) {
    HttpServer s;
    s.read_header_timeout = tc.header;
    s.read_timeout = tc.read;
    s.write_timeout = tc.write;
    EXPECT_EQ(HandshakeTimeout(s), tc.want);
  }
}

// An HTTPS server on a loopback port, run on its own thread.
class HttpsPeer {
 public:
  HttpsPeer() {
    // Port 0 lets the system pick a free port; it is read back before the listener is moved away.
    auto l = common::net::socket::TcpListener::Listen(io_.get_executor(), {"tcp", "127.0.0.1", 0});
    port_ = l->LocalAddr().port;
    HttpServer server;
    server.read_header_timeout = 5s;
    server.handler = [](const HttpRequest& r) {
      return HttpResponse{200, {{"X-Proto", r.proto}}, r.method + " " + r.target + " " + r.proto + " " + r.body};
    };
    Config config = tlstest::ServerConfig();
    config.next_protos = {"h2", "http/1.1"};
    listener_ = NewListenerForHttps(std::move(*l), server, config);
    asio::co_spawn(io_, ServeHttps(*listener_, server), asio::detached);
    // Started last, when the members it uses are set and the server task is already queued.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpsPeer() {
    // Posted so that the listener is closed on the thread that uses it. Stopping the context lets
    // run() return even with sessions open, and the join then comes before the members are
    // destroyed.
    asio::post(io_, [this] {
      listener_->Close();
      io_.stop();
    });
    thread_.join();
  }
  std::string Url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }

 private:
  asio::io_context io_;
  ListenerPtr listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ServeHttps, CurlAndNghttp) {
  HttpsPeer peer;
  const std::string url = peer.Url("/hello?x=1");
  // The text ends in a space because the handler puts one before the body, which is empty for a
  // GET.
  EXPECT_EQ(Output("curl -sk --max-time 20 --http1.1 " + url), "GET /hello?x=1 HTTP/1.1 ");
  EXPECT_EQ(Output("curl -sk --max-time 20 --http2 " + url), "GET /hello?x=1 HTTP/2.0 ");
  EXPECT_EQ(Output("curl -sk --max-time 20 --http2 -d abc " + url), "POST /hello?x=1 HTTP/2.0 abc");
  EXPECT_EQ(Output("curl -sk --max-time 20 --http1.1 -d abc " + url + " " + url),
            "POST /hello?x=1 HTTP/1.1 abcPOST /hello?x=1 HTTP/1.1 abc");  // one kept-alive connection
  EXPECT_EQ(Output("nghttp -t 20 " + url + " 2>/dev/null"), "GET /hello?x=1 HTTP/2.0 ");
}

}  // namespace
}  // namespace zentra::component::tls
