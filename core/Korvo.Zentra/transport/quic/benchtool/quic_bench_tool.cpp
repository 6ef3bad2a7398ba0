// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Our QUIC endpoint in the roles the Go peer plays in the benchmark, speaking
// the peer's echo protocol ("BULK <n>\n" asks for n bytes and FIN). One thread.
//
//   zentra_quic_bench_tool client <port> <bytes>      download, prints "BULK <n> <us>"
//   zentra_quic_bench_tool server                      prints "READY <port>", serves BULK
//   zentra_quic_bench_tool handshakes <port> <count> [resume]
//                                                      prints "HS <count> <us>"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/net/socket/udp_conn.h"
#include "component/ca/ca.h"
#include "transport/quic/quic.h"

using namespace zentra;
namespace quic = transport::quic;
namespace net = common::net;
using Clock = std::chrono::steady_clock;

namespace {

// Offered by both roles. The server sets ALPN as mandatory, so a client that offers only other
// names fails the handshake.
constexpr std::string_view kAlpn = "quarn-test";

// Uses the steady clock, so a change of the system time during a run does not distort the result.
long Micros(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
}

// Port 0 lets the system pick a free port, which the server role reads back through LocalAddr.
net::PacketConnPtr Loopback(const asio::any_io_executor& ex) {
  return std::move(*net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0}));
}

// Windows of 16 MiB per stream and 32 MiB per connection, used by both roles so that they run
// under the same limits.
quic::Config Settings() {
  quic::Config c;
  c.max_incoming_streams = 1000;
  c.max_stream_receive_window = 16 << 20;
  c.max_connection_receive_window = 32 << 20;
  return c;
}

// Verification is off because the server role makes a new random certificate at each start, which
// no root could vouch for.
quic::DialOptions Options(std::uint16_t port) {
  quic::DialOptions o;
  o.remote = {"udp", "127.0.0.1", port};
  o.tls.insecure_skip_verify = true;
  o.tls.server_name = "localhost";
  o.tls.next_protos = {std::string(kAlpn)};
  o.config = Settings();
  return o;
}

// The clock starts once the stream is open, so the time covers the request and the transfer but
// not the handshake. Returns the process exit code.
Task<int> Download(std::uint16_t port, std::int64_t size) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await quic::DialSingle(Loopback(ex), Options(port));
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
    co_return 1;
  }
  auto s = co_await (*c)->OpenStream();
  if (!s) co_return 1;
  const auto start = Clock::now();
  auto ask = "BULK " + std::to_string(size) + "\n";
  (void)co_await (*s)->Write(std::as_bytes(std::span(ask)));
  std::vector<std::byte> buf(256 << 10);
  std::int64_t got = 0;
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    // FIN and a broken connection both end the loop here; the byte count below tells a full
    // download from a short one.
    if (!n) break;
    got += static_cast<std::int64_t>(*n);
  }
  const long us = Micros(start);
  (*c)->CloseWithError(0, "");
  if (got != size) {
    std::fprintf(stderr, "bulk: got %lld of %lld\n", static_cast<long long>(got), static_cast<long long>(size));
    co_return 1;
  }
  std::printf("BULK %lld %ld\n", static_cast<long long>(got), us);
  co_return 0;
}

// Dials one after another, each from a new socket, and times the whole series. A connection is
// closed as soon as DialSingle returns, so the figure covers dialing and closing but no stream
// traffic.
Task<int> Handshakes(std::uint16_t port, int count, bool resume) {
  auto ex = co_await asio::this_coro::executor;
  auto options = Options(port);
  // A resumed run fills the cache once before the clock starts.
  if (resume) {
    // The cache hangs off `options`, which the warm-up and the timed dials both use; that is how
    // the ticket from the first reaches the others.
    options.config.session_cache = std::make_shared<quic::SessionCache>();
    auto warm = co_await quic::DialSingle(Loopback(ex), options);
    if (!warm) co_return 1;
    (void)co_await (*warm)->HandshakeComplete();
    asio::steady_timer t(ex, std::chrono::milliseconds(50));  // the ticket comes after the handshake
    co_await t.async_wait(asio::use_awaitable);
    (*warm)->CloseWithError(0, "");
  }
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto c = co_await quic::DialSingle(Loopback(ex), options);
    if (!c) {
      std::fprintf(stderr, "dial %d: %s\n", i, c.error().Text().c_str());
      co_return 1;
    }
    (*c)->CloseWithError(0, "");
  }
  std::printf("HS %d %ld\n", count, Micros(start));
  co_return 0;
}

// Answers one request: reads up to the newline, sends the number of bytes asked for, then FIN.
// Owns the stream, which lives as long as this frame.
Task<void> SendBulk(quic::StreamPtr s) {
  std::array<std::byte, 64> line_buf;
  std::string line;
  // The request may arrive in pieces, so reads are joined until the newline shows up. An error
  // before that drops the stream without an answer.
  while (line.find('\n') == std::string::npos) {
    auto n = co_await s->Read(line_buf);
    if (!n) co_return;
    line.append(reinterpret_cast<const char*>(line_buf.data()), *n);
  }
  if (!line.starts_with("BULK ")) co_return;
  // Skips the 5 characters of "BULK " and stops at the newline. Text that is not a number gives 0,
  // so the answer is a bare FIN.
  std::int64_t left = std::atoll(line.c_str() + 5);
  std::vector<std::byte> chunk(256 << 10);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::byte>(i);
  while (left > 0) {
    // The last write is cut to what remains: 300000 bytes go as 262144 and then 37856.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    if (!co_await s->Write(std::span(chunk.data(), n))) co_return;
    left -= static_cast<std::int64_t>(n);
  }
  (void)s->CloseWrite();
  // Keep the stream until the peer has read it all.
  (void)co_await s->Read(line_buf);
}

// Runs one detached SendBulk per stream, so a slow stream does not hold up accepting the next.
Task<void> ServeConn(quic::ConnectionPtr c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(ex, SendBulk(std::move(*s)), asio::detached);
  }
}

Task<int> Serve() {
  auto ex = co_await asio::this_coro::executor;
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  auto tls = quic::NewServerTLS(pem->certificate_pem, pem->private_key_pem, {std::string(kAlpn)}, "", "", nullptr);
  if (!tls) co_return 1;
  auto t = quic::Transport::New(ex, Loopback(ex), false);
  if (auto l = t->Listen(*tls, Settings()); !l) co_return 1;
  // Printed after Listen has succeeded, so whoever reads the port can dial at once. The flush
  // matters because stdout into a pipe is buffered and the line would otherwise stay there while
  // the server runs.
  std::printf("READY %u\n", t->LocalAddr().port);
  std::fflush(stdout);
  for (;;) {
    auto c = co_await t->Accept();
    if (!c) co_return 0;
    asio::co_spawn(ex, ServeConn(std::move(*c)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  asio::io_context io;
  // This lambda is not a coroutine; it picks one and returns its task. The arguments are passed by
  // value, so the task does not depend on the lambda's captures.
  Task<int> task = [&]() -> Task<int> {
    if (role == "client" && argc == 4) return Download(std::atoi(argv[2]), std::atoll(argv[3]));
    if (role == "server" && argc == 2) return Serve();
    if (role == "handshakes" && (argc == 4 || argc == 5))
      return Handshakes(std::atoi(argv[2]), std::atoi(argv[3]), argc == 5 && std::string(argv[4]) == "resume");
    std::fprintf(stderr, "usage: %s client <port> <bytes> | server | handshakes <port> <count> [resume]\n", argv[0]);
    std::exit(2);
  }();
  int rc = 1;
  // An exception counts as exit code 1. The stop is needed because detached coroutines or open
  // sockets could keep run() from returning after the main task is done.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, int r) { rc = e ? 1 : r; io.stop(); });
  io.run();
  std::fflush(stdout);
  return rc;
}
