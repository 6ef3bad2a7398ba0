// The VLESS encryption layer over loopback TCP beside the OpenSSL TLS 1.3
// connection: handshakes per second (1-RTT, 0-RTT with its first record; the
// padding plan has no gaps, so no sleeps are timed) and record throughput.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "common/base64/base64.h"
#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "transport/vless/encryption/encryption.h"

// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::vless::encryption {
namespace {

using common::net::socket::LoopbackPair;
using common::net::socket::RunTask;
namespace tls = component::tls;

// Client and server share one key pair, so either can complete a handshake with the other. Shared
// pointers are needed because both classes derive from enable_shared_from_this.
struct BenchPair {
  std::shared_ptr<ClientInstance> client;
  std::shared_ptr<ServerInstance> server;
};

// Derives the X25519 public key from a fixed private key, so each run uses the same static keys.
// The padding item "100-35-35" is a length with probability 100 and equal bounds, so it always
// draws 35, and with no second item there is no gap.
BenchPair MakeBenchPair(bool zero_rtt) {
  Bytes priv(32, 0x33);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  Bytes pub(32);
  // In and out parameter: the capacity of `pub` on entry, the length written on return.
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  const auto b64 = [](const Bytes& b) {
    return common::base64::Encode(std::string(b.begin(), b.end()), common::base64::Encoding::RawURL);
  };
  const std::string rtt = zero_rtt ? "0rtt" : "1rtt";
  const std::string life = zero_rtt ? "600s" : "0s";
  return {*NewClient("mlkem768x25519plus.native." + rtt + ".100-35-35." + b64(pub)),
          *NewServer("mlkem768x25519plus.native." + life + ".100-35-35." + b64(priv))};
}

// Sets `done` even when the handshake or the read fails, since BenchSpin would otherwise loop
// forever. The flag belongs to the caller and must outlive this coroutine.
Task<void> BenchServe(std::shared_ptr<ServerInstance> s, common::net::ConnPtr c, bool* done) {
  auto conn = co_await s->Handshake(std::move(c));
  if (conn) {
    std::array<std::byte, 1> one;
    if (co_await (*conn)->Read(one)) (void)co_await (*conn)->Write(one);
  }
  *done = true;
}

// Each zero-length wait suspends, which lets the coroutine that sets the flag run on the executor;
// a bare loop would starve it. The flag is a plain bool, so both coroutines must run on the same
// thread.
Task<void> BenchSpin(bool* flag) {
  auto ex = co_await asio::this_coro::executor;
  while (!*flag) {
    asio::steady_timer t(ex, std::chrono::microseconds(0));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// One connection: handshake, one byte up and back.
void BM_VlessEncryptionHandshake(benchmark::State& state) {
  const bool zero_rtt = state.range(0) != 0;
  auto p = MakeBenchPair(zero_rtt);
  RunTask([&](auto ex) -> Task<void> {
    // All iterations share one client instance. With 0-RTT the first connection has no ticket yet
    // and needs the full handshake; later ones can reuse what it obtained.
    for (auto _ : state) {
      // Connecting the TCP pair falls inside the timed loop, here and in the TLS benchmark, so
      // both figures include it.
      auto pair = co_await LoopbackPair();
      common::net::ConnPtr a = std::move(pair->first), b = std::move(pair->second);
      bool done = false;
      asio::co_spawn(ex, BenchServe(p.server, std::move(b), &done), asio::detached);
      auto conn = co_await p.client->Handshake(std::move(a));
      std::array<std::byte, 1> one{std::byte{1}};
      (void)co_await (*conn)->Write(one);
      (void)co_await (*conn)->Read(one);
      (void)(*conn)->Close();
      // The server coroutine still holds a pointer to this iteration's `done`, so the iteration
      // must not end before it is set.
      co_await BenchSpin(&done);
    }
    (void)p.server->Close();
  });
  state.SetLabel(zero_rtt ? "0-RTT" : "1-RTT");
}
BENCHMARK(BM_VlessEncryptionHandshake)->Arg(0)->Arg(1)->UseRealTime();

tls::Config BenchServerConfig() {
  auto pem = component::ca::NewRandomTLSKeyPair("p256");
  tls::Config c;
  c.certificates = {*tls::X509KeyPair(pem->certificate_pem, pem->private_key_pem)};
  c.min_version = 0x0304;
  return c;
}

// Never calls Handshake: the first Read has to carry it out, as the client's first Write does on
// the other side.
Task<void> BenchTlsServe(tls::Config cfg, common::net::ConnPtr c, bool* done) {
  auto conn = tls::Server(std::move(c), cfg);
  std::array<std::byte, 1> one;
  if (co_await conn->Read(one)) (void)co_await conn->Write(one);
  *done = true;
}

// The same exchange in TLS 1.3 of OpenSSL.
void BM_TlsHandshake(benchmark::State& state) {
  const auto scfg = BenchServerConfig();
  tls::Config ccfg;
  ccfg.insecure_skip_verify = true;
  ccfg.server_name = "bench.test";
  RunTask([&](auto ex) -> Task<void> {
    for (auto _ : state) {
      auto pair = co_await LoopbackPair();
      common::net::ConnPtr a = std::move(pair->first), b = std::move(pair->second);
      bool done = false;
      asio::co_spawn(ex, BenchTlsServe(scfg, std::move(b), &done), asio::detached);
      auto conn = tls::Client(std::move(a), ccfg);
      std::array<std::byte, 1> one{std::byte{1}};
      (void)co_await conn->Write(one);
      (void)co_await conn->Read(one);
      (void)conn->Close();
      co_await BenchSpin(&done);
    }
  });
}
BENCHMARK(BM_TlsHandshake)->UseRealTime();

// Counts bytes rather than reads, because a 16 KiB write exceeds the 8192-byte record limit and
// may arrive in several pieces. A read error also ends the loop and sets `done`.
Task<void> BenchDrain(common::net::Conn* c, std::size_t total, bool* done) {
  std::vector<std::byte> buf(65536);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
  *done = true;
}

// Records one way over loopback: 16 KiB writes.
void BM_Throughput(benchmark::State& state) {
  const bool ours = state.range(0) != 0;
  auto p = MakeBenchPair(false);
  const auto scfg = BenchServerConfig();
  const std::vector<std::byte> chunk(16384, std::byte{0x5a});
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await LoopbackPair();
    common::net::ConnPtr a = std::move(pair->first), b = std::move(pair->second);
    common::net::ConnPtr writer, reader;
    bool shaken = false;
    if (ours) {
      std::unique_ptr<CommonConn> s;
      // The lambda captures nothing and takes everything as parameters: those are kept in the
      // coroutine frame, while captures would die with the temporary lambda.
      asio::co_spawn(
          ex,
          [](std::shared_ptr<ServerInstance> srv, common::net::ConnPtr c, std::unique_ptr<CommonConn>* out,
             bool* done) -> Task<void> {
            auto r = co_await srv->Handshake(std::move(c));
            if (r) *out = std::move(*r);
            *done = true;
          }(p.server, std::move(b), &s, &shaken),
          asio::detached);
      auto c = co_await p.client->Handshake(std::move(a));
      (void)co_await (*c)->Write(std::span(chunk).first(1));  // completes the server's handshake
      co_await BenchSpin(&shaken);
      // Takes the handshake byte off the stream; left there, it would count towards the first
      // round's total.
      std::array<std::byte, 1> one;
      (void)co_await s->Read(one);
      writer = std::move(*c);
      reader = std::move(s);
    } else {
      auto s = tls::Server(std::move(b), scfg);
      tls::Config ccfg;
      ccfg.insecure_skip_verify = true;
      ccfg.server_name = "bench.test";
      auto c = tls::Client(std::move(a), ccfg);
      asio::co_spawn(
          ex, [](tls::Conn* srv, bool* done) -> Task<void> { (void)co_await srv->Handshake(); *done = true; }(s.get(), &shaken),
          asio::detached);
      (void)co_await c->Handshake();
      // In TLS 1.3 the client can finish before the server has processed its last message, so the
      // server's flag is awaited too.
      co_await BenchSpin(&shaken);
      writer = std::move(c);
      reader = std::move(s);
    }
    // 64 writes of 16384 bytes make 1048576 bytes, 1 MiB per iteration.
    const std::size_t per_round = 64 * chunk.size();
    for (auto _ : state) {
      bool drained = false;
      // The reader starts before the writes, because a full socket buffer would otherwise block
      // the writer with nobody draining it.
      asio::co_spawn(ex, BenchDrain(reader.get(), per_round, &drained), asio::detached);
      for (int i = 0; i < 64; ++i) (void)co_await writer->Write(chunk);
      co_await BenchSpin(&drained);
    }
    (void)writer->Close();
    (void)reader->Close();
  });
  // Must agree with `per_round`: 10 iterations report 10485760 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 16384);
  state.SetLabel(ours ? "vless encryption" : "openssl tls 1.3");
}
BENCHMARK(BM_Throughput)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace zentra::transport::vless::encryption
