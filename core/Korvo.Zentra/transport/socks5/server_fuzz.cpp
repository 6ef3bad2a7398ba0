// The SOCKS5 server handshake (greeting, username/password, request) as the
// SOCKS and mixed inbounds run it, fed by a peer that closes after its input.
#include "common/net/buffered_conn.h"
#include "common/net/deadline/fuzz_play.h"
#include "transport/socks5/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  common::net::deadline::fuzzing::PlayAndClose({data, size}, [](common::net::ConnPtr c) -> Task<void> {
    // Behind the read-ahead buffer the inbounds put in front of it.
    auto bc = common::net::NewBufferedConn(std::move(c));
    (void)co_await transport::socks5::ServerHandshake(*bc, nullptr);
  });
  auto udp = transport::socks5::DecodeUDPPacket({data, size});
  (void)udp;
  return 0;
}
