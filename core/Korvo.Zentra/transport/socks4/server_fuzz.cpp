// The SOCKS4/4a server handshake, fed by a peer that closes after its input.
#include "common/net/deadline/fuzz_play.h"
#include "transport/socks4/socks4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  common::net::deadline::fuzzing::PlayAndClose({data, size}, [](common::net::ConnPtr c) -> Task<void> {
    (void)co_await transport::socks4::ServerHandshake(*c, nullptr);
  });
  return 0;
}
