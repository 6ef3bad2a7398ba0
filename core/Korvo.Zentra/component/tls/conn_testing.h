#pragma once
// Test helpers: one TLS client and one echoing TLS server over loopback TCP.

#include <functional>
#include <string>

#include "common/coro/asio.h"
#include "common/net/socket/tcp_conn.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"

namespace zentra::component::tls::tlstest {

namespace net = common::net;
using net::socket::TcpConn;
using net::socket::TcpListener;

struct Outcome {
  Result<void> client = {};
  Result<void> server = {};
  ConnectionState client_state;
  ConnectionState server_state;
  std::string echoed;
  std::vector<std::string> offered;
};

/// Makes the client connection over the dialled one (a plain client when empty).
using MakeClient = std::function<std::unique_ptr<Conn>(net::ConnPtr)>;

inline Config ServerConfig() {
  auto pem = ca::NewRandomTLSKeyPair("p256");
  auto pair = X509KeyPair(pem->certificate_pem, pem->private_key_pem);
  Config c;
  c.certificates = {*pair};
  return c;
}

// Accepts one connection, echoes `size` bytes and records what it saw.
inline Task<void> ServeEcho(TcpListener& listener, const Config& config, std::size_t size, Outcome& out, bool& done) {
  auto accepted = co_await listener.Accept();
  auto conn = Server(std::move(*accepted), config);
  out.server = co_await conn->Handshake();
  if (out.server) {
    out.server_state = conn->State();
    std::string buf(size, '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf.data() + got, buf.size() - got)));
      if (!n) break;
      got += *n;
    }
    co_await conn->Write(std::as_bytes(std::span(buf.data(), got)));
    co_await conn->Shutdown();
  }
  out.offered = conn->PeerAlpn();
  done = true;
}

// Dials `at`, sends `message` and reads until the server closes.
inline Task<void> DriveClient(net::Addr at, const Config& config, std::string message,
                              std::function<void(Conn&)> prepare, MakeClient make, Outcome& out) {
  auto dialed = co_await TcpConn::Dial(at);
  auto conn = make ? make(std::move(*dialed)) : Client(std::move(*dialed), config);
  if (prepare) prepare(*conn);
  out.client = co_await conn->Handshake();
  if (out.client) {
    out.client_state = conn->State();
    co_await conn->Write(std::as_bytes(std::span(message.data(), message.size())));
    std::string buf(message.size() + 16, '\0');
    for (;;) {
      auto n = co_await conn->Read(std::as_writable_bytes(std::span(buf)));
      if (!n) break;
      out.echoed.append(buf.data(), *n);
    }
  }
  conn->Close();
}

// One client and one server over loopback TCP; the client sends `message`,
// the server echoes it back.
inline Outcome Exchange(const Config& server_config, const Config& client_config, const std::string& message,
                        std::function<void(Conn&)> prepare = nullptr, MakeClient make = nullptr) {
  asio::io_context io;
  auto listener = TcpListener::Listen(io.get_executor(), {"tcp", "127.0.0.1", 0});
  Outcome out;
  bool server_done = false;
  asio::co_spawn(io, ServeEcho(*listener, server_config, message.size(), out, server_done), asio::detached);
  asio::co_spawn(io, DriveClient(listener->LocalAddr(), client_config, message, std::move(prepare), std::move(make), out),
                 asio::detached);
  io.run();
  return out;
}

}  // namespace zentra::component::tls::tlstest
