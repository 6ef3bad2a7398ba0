// What a VLESS server sends back: the response header (version, add-ons)
// and then the stream, or the length-prefixed datagrams of a UDP stream;
// the first byte picks which.
#include <vector>

#include "common/net/deadline/fuzz_play.h"
#include "transport/vless/vless.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  if (size == 0) return 0;
  const bool udp = (data[0] & 1) != 0;
  common::net::deadline::fuzzing::PlayAndClose({data + 1, size - 1}, [udp](common::net::ConnPtr c) -> Task<void> {
    static const auto client = transport::vless::NewClient("b831381d-6324-4d53-ad4f-8cda48b30811", std::nullopt);
    transport::vless::DstAddr dst;
    dst.UDP = udp;
    dst.Addr = {127, 0, 0, 1};
    dst.Port = 53;
    auto conn = transport::vless::NewConn(std::move(c), *client, dst);
    if (!conn) co_return;
    std::vector<std::byte> buf(udp ? 512 : 4096);
    if (udp) {
      transport::vless::PacketConn pc(std::move(*conn), common::net::Addr{"udp", "127.0.0.1", 53});
      for (int i = 0; i < 64; ++i) {
        auto got = co_await pc.ReadFrom(buf);
        if (!got && got.error().Text().find("short") == std::string::npos) break;
      }
      co_return;
    }
    for (int i = 0; i < 64; ++i) {
      auto got = co_await (*conn)->Read(buf);
      if (!got) break;
    }
  });
  return 0;
}
