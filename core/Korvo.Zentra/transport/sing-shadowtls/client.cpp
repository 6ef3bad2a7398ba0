#include <fmt/format.h>
#include <openssl/rand.h>

#include "component/tls/uconn.h"
#include "transport/sing-shadowtls/conns.h"
#include "transport/sing-shadowtls/shadowtls.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::sing_shadowtls {

namespace {

std::span<const std::byte> ClientBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A session whose server gave no proof: it is some real server, so the
// client behaves like a browser: one request of random length, its answer
// read, a proper close.
Task<void> ActLikeABrowser(net::Conn& tls, const std::string& host) {
  unsigned char n = 0;
  RAND_bytes(&n, 1);
  std::string path(8 + n % 48, 'a');
  for (auto& c : path) {
    unsigned char r = 0;
    RAND_bytes(&r, 1);
    c = static_cast<char>('a' + r % 26);
  }
  const std::string req = fmt::format("GET /{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, host);
  if (!co_await tls.Write(ClientBytes(req))) co_return;
  std::array<std::byte, 4096> buf;
  for (int i = 0; i < 64; ++i)
    if (!co_await tls.Read(buf)) break;
}

}  // namespace

Result<std::shared_ptr<Client>> NewClient(ClientConfig config) {
  if (config.version < 1 || config.version > 3)
    return Fail(Error(fmt::format("unknown protocol version: {}", config.version)));
  return std::make_shared<Client>(std::move(config));
}

Task<Result<net::ConnPtr>> Client::DialContext(const context::Context& ctx, net::ConnPtr conn) const {
  const auto& pw = config_.password;
  if (config_.version == 1) {
    auto tls = co_await config_.handshake(ctx, std::make_unique<net::BorrowedConn>(*conn), nullptr);
    if (!tls) co_return Fail(tls.error());
    tls->reset();
    co_return net::ConnPtr(std::make_unique<RawConn>(std::move(conn), std::string()));
  }
  const bool v3 = config_.version == 3;
  auto view = std::make_unique<RecordViewConn>(*conn, pw, v3);
  RecordViewConn* seen = view.get();
  SessionIDGenerator generator;
  if (v3) {
    // 28 random bytes as the hello has them, then the tag over the hello.
    generator = [pw](std::string_view hello) {
      return std::string(hello.substr(kHelloSessionIdOffset, 32 - kTagSize)) + HelloTag(pw, hello);
    };
  }
  auto tls = co_await config_.handshake(ctx, std::move(view), generator);
  if (!tls) co_return Fail(tls.error());
  if (!v3) {
    const std::string tag = seen->V2Tag();
    std::string buffered = seen->TakeBuffered();
    // The handshake server's session tickets may still be relayed after the
    // switch: our TLS core's keys tell them from the server's data.
    std::function<bool(std::string_view)> opener;
    if (auto* u = dynamic_cast<component::tls::UConn*>(tls->get())) opener = u->Records().TakeReadOpener();
    tls->reset();
    auto framed = std::make_unique<FramedConn>(std::move(conn), std::move(buffered), std::nullopt, tag);
    framed->DropSessionRecords(std::move(opener));
    co_return net::ConnPtr(std::move(framed));
  }
  if (seen->Hijacked() || seen->ServerRandom().empty() || !seen->HmacSR()) {
    co_await ActLikeABrowser(**tls, config_.host);
    (void)(*tls)->Close();
    co_return Fail(Error("shadowtls: the server did not prove it knows the password"));
  }
  const std::string& sr = seen->ServerRandom();
  FramedConn::V3Macs macs{RunningHmac(pw), RunningHmac(pw), *seen->HmacSR()};
  macs.send.Update(sr + "C");
  macs.recv.Update(sr + "S");
  std::string buffered = seen->TakeBuffered();
  tls->reset();
  co_return net::ConnPtr(std::make_unique<FramedConn>(std::move(conn), std::move(buffered), std::move(macs)));
}

}  // namespace zentra::transport::sing_shadowtls
