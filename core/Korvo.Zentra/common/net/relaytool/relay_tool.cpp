// Listens on 127.0.0.1:<listen-port> and relays every accepted connection to
// 127.0.0.1:<target-port> through Relay, socket to socket. One thread.
//
//   zentra_relay_tool <listen-port> <target-port>

#include <cstdio>
#include <cstdlib>

#include "common/net/relay.h"
#include "common/net/socket/tcp_conn.h"


using namespace zentra::common::net;

namespace {

// `main` binds the listener before the loop starts, and `AcceptLoop` gives each client a `Serve`
// task of its own. A failed dial ends just that client's task, and its connection goes with the
// frame. A failed accept ends the loop, and `io.run()` returns once the relays still running are
// done.
Task<void> Serve(std::unique_ptr<socket::TcpConn> in, Addr target) {
  auto out = co_await socket::TcpConn::Dial(target);
  if (!out) {
    std::fprintf(stderr, "dial %s: %s\n", target.String().c_str(), out.error().what());
    co_return;
  }
  // `Relay` takes references: this frame owns both connections and must stay until both directions
  // have ended.
  co_await Relay(*in, **out);
}

Task<void> AcceptLoop(socket::TcpListener listener, Addr target) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener.Accept();
    if (!conn) {
      std::fprintf(stderr, "accept: %s\n", conn.error().what());
      co_return;
    }
    // Detached, so a slow dial or a long relay does not hold up the next accept.
    asio::co_spawn(ex, Serve(std::move(*conn), target), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <listen-port> <target-port>\n", argv[0]);
    return 2;
  }
  const Addr at{"tcp", "127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1]))};
  const Addr target{"tcp", "127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[2]))};
  asio::io_context io(1);
  auto listener = socket::TcpListener::Listen(io.get_executor(), at);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().what());
    return 1;
  }
  asio::co_spawn(io, AcceptLoop(std::move(*listener), target), asio::detached);
  io.run();
  return 0;
}
