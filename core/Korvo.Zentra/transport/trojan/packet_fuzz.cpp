// Trojan UDP frames (address, length, CRLF, payload) as a server sends them
// back, read through the packet connection (by copy or whole frames in pooled
// blocks) and frame by frame with a buffer as small as the reader allows; the
// first byte picks the way.
#include <vector>

#include "common/net/deadline/fuzz_play.h"
#include "transport/trojan/trojan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  if (size == 0) return 0;
  const bool frames = (data[0] & 1) != 0;
  const bool whole = (data[0] & 2) != 0;
  common::net::deadline::fuzzing::PlayAndClose({data + 1, size - 1}, [frames, whole](common::net::ConnPtr c) -> Task<void> {
    if (frames) {
      std::vector<std::byte> buf(259);
      for (int i = 0; i < 64; ++i) {
        auto got = co_await transport::trojan::ReadPacket(*c, buf);
        if (!got) break;
      }
      co_return;
    }
    transport::trojan::PacketConn pc(std::move(c));
    if (whole) {
      for (int i = 0; i < 64; ++i) {
        auto got = co_await pc.WaitReadFrom();
        if (got.err) break;
      }
      co_return;
    }
    std::vector<std::byte> buf(2048);
    for (int i = 0; i < 64; ++i) {
      auto got = co_await pc.ReadFrom(buf);
      if (!got) break;
    }
  });
  return 0;
}
