#pragma once
// Test helpers for the Shadowsocks layers: loopback echo servers (TCP and
// UDP) that a real ss-server or obfs-server forwards to, the peer programs
// started on ports the test picked, and a round trip of a payload through a
// client stream.

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/socket/tcp_conn.h"
#include "common/net/socket/udp_conn.h"
#include "testing/peer.h"

namespace zentra::transport::shadowsocks::sstest {

namespace net = common::net;
using zentra::testing::FreePort;
using zentra::testing::Peer;
using Bytes = std::vector<std::uint8_t>;

/// Whether the Debian program at `path` is installed; the test fails naming
/// the package otherwise.
inline bool Installed(const std::string& path, const std::string& package) {
  if (::access(path.c_str(), X_OK) == 0) return true;
  ADD_FAILURE() << path << " is missing: install the Debian package " << package
                << " (scripts/install-deps.sh lists it)";
  return false;
}

/// ss-server of shadowsocks-libev on 127.0.0.1:`port`, with extra arguments.
/// With a plug-in, ready once both the plug-in's port and ss-server's own
/// port behind it accept (ss-server starts the plug-in before it listens).
inline std::unique_ptr<Peer> SsServer(std::uint16_t port, const std::string& method, const std::string& password,
                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(port),
                                "-k",                 password, "-m", method, "-t", "60"};
  const bool plugin = std::find(extra.begin(), extra.end(), "--plugin") != extra.end();
  args.insert(args.end(), extra.begin(), extra.end());
  if (!plugin) return std::make_unique<Peer>(std::move(args), port);
  return std::make_unique<Peer>(std::move(args), std::function<bool(pid_t)>([port](pid_t pid) {
                                  const std::uint16_t hop = zentra::testing::PluginHop(pid);
                                  return hop != 0 && zentra::testing::CanConnect(hop) &&
                                         zentra::testing::CanConnect(port);
                                }));
}

/// Deterministic bytes of every value.
inline Bytes Payload(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

/// Echoes every TCP connection back until its peer ends it.
class EchoServer {
 public:
  explicit EchoServer(const asio::any_io_executor& ex)
      : l_(*net::socket::TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0})), state_(std::make_shared<State>()) {
    asio::co_spawn(ex, Serve(ex, &l_, state_), asio::detached);
  }
  std::uint16_t Port() const { return l_.LocalAddr().port; }
  /// Stops accepting and ends every echo.
  void Stop() {
    l_.Close();
    for (auto* c : state_->open) (void)c->Close();
  }

 private:
  struct State {
    std::vector<net::Conn*> open;
  };
  static Task<void> Serve(asio::any_io_executor ex, net::socket::TcpListener* l, std::shared_ptr<State> s) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      asio::co_spawn(ex, Echo(std::move(*c), s), asio::detached);
    }
  }
  static Task<void> Echo(std::unique_ptr<net::socket::TcpConn> c, std::shared_ptr<State> s) {
    s->open.push_back(c.get());
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
    std::erase(s->open, c.get());
  }
  net::socket::TcpListener l_;
  std::shared_ptr<State> state_;
};

/// Echoes every UDP datagram to its sender, keeping the last one it saw.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(const asio::any_io_executor& ex)
      : u_(std::shared_ptr<net::socket::UdpConn>(
            *net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0}))),
        last_(std::make_shared<Bytes>()) {
    asio::co_spawn(ex, Serve(u_, last_), asio::detached);
  }
  std::uint16_t Port() const { return u_->LocalAddr().port; }
  /// The last datagram as it arrived here.
  const Bytes& LastSeen() const { return *last_; }
  void Stop() { (void)u_->Close(); }

 private:
  static Task<void> Serve(std::shared_ptr<net::socket::UdpConn> u, std::shared_ptr<Bytes> last) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto got = co_await u->ReadFrom(buf);
      if (!got) co_return;
      last->assign(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + got->size);
      (void)co_await u->WriteTo(std::span(buf).first(got->size), got->from);
    }
  }
  std::shared_ptr<net::socket::UdpConn> u_;
  std::shared_ptr<Bytes> last_;
};

/// Writes `payload` through `c` while reading the echo back; gives what came
/// back (as much as the payload's length, or less when the stream failed, in
/// which case `c` is closed).
inline Task<Bytes> RoundTrip(net::Conn& c, const Bytes& payload) {
  using namespace asio::experimental::awaitable_operators;
  auto writer = [](net::Conn& c, const Bytes& p) -> Task<void> {
    // Pieces of varied sizes, so chunks and records cut them differently.
    std::size_t at = 0, step = 1000;
    while (at < p.size()) {
      const std::size_t n = std::min(step, p.size() - at);
      if (!co_await c.Write(std::as_bytes(std::span(p).subspan(at, n)))) co_return;
      at += n;
      step = step * 3 % 40000 + 1;
    }
  };
  auto reader = [](net::Conn& c, std::size_t want) -> Task<Bytes> {
    Bytes got;
    std::vector<std::byte> buf(65536);
    while (got.size() < want) {
      auto n = co_await c.Read(buf);
      if (!n) {
        (void)c.Close();
        break;
      }
      for (std::size_t i = 0; i < *n; ++i) got.push_back(static_cast<std::uint8_t>(buf[i]));
    }
    co_return got;
  };
  auto both = co_await (writer(c, payload) && reader(c, payload.size()));
  co_return both;
}

}  // namespace zentra::transport::shadowsocks::sstest
