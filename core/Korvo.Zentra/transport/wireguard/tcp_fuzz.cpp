// Segments from the network into a connection: each input is a run of
// records that become checksummed segments (sequence and acknowledgement
// numbers near the connection's own, so they land in its windows), writes,
// reads, timer runs and raw packets for the parser.
#include <cstring>
#include <memory>
#include <vector>

#include "transport/wireguard/tcp.h"

namespace wg = zentra::transport::wireguard;
namespace tcp = zentra::transport::wireguard::tcp;
namespace netip = zentra::common::netip;

namespace {

// The peer's numbers start 16 below the 32-bit wrap, so its sixteenth data byte already has
// sequence 0 and ordinary inputs exercise comparisons across the wrap.
constexpr std::uint32_t kFuzzIss = 0x10000000, kFuzzPeerIss = 0xfffffff0;

std::vector<std::uint8_t> FuzzPacket(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t wnd,
                                     const std::uint8_t* opt, std::size_t olen, const std::uint8_t* pay,
                                     std::size_t plen) {
  // The TCP header length is counted in 32-bit words, so a ragged option run is cut down: 10 bytes
  // become 8.
  olen &= ~std::size_t{3};
  std::vector<std::uint8_t> p(20 + 20 + olen + plen, 0);
  p[0] = 0x45, p[2] = std::uint8_t(p.size() >> 8), p[3] = std::uint8_t(p.size()), p[8] = 64, p[9] = 6;
  const std::uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  std::uint8_t* t = &p[20];
  t[1] = 80, t[2] = 0xc0, t[3] = 1;
  for (int i = 0; i < 4; ++i) t[4 + i] = std::uint8_t(seq >> (24 - 8 * i)), t[8 + i] = std::uint8_t(ack >> (24 - 8 * i));
  t[12] = std::uint8_t((20 + olen) / 4 << 4);
  t[13] = flags;
  t[14] = std::uint8_t(wnd >> 8), t[15] = std::uint8_t(wnd);
  if (olen) std::memcpy(t + 20, opt, olen);
  if (plen) std::memcpy(t + 20 + olen, pay, plen);
  const std::size_t tl = p.size() - 20;
  // Addresses, protocol and TCP length are summed first; the checksum field in the segment is
  // still zero here, which the sum below depends on.
  std::uint64_t sum = 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 6 + tl;  // the pseudo-header
  for (std::size_t i = 0; i + 1 < tl; i += 2) sum += std::uint32_t(t[i]) << 8 | t[i + 1];
  if (tl % 2) sum += std::uint32_t(t[tl - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const std::uint16_t c = static_cast<std::uint16_t>(~sum);
  t[16] = std::uint8_t(c >> 8), t[17] = std::uint8_t(c);
  return p;
}

}  // namespace

// Opens one connection and then obeys the input record by record: one byte picks the operation and
// the following bytes are its arguments. A record whose fixed part is cut short ends the run. Time
// moves only when a record says so, so the same input replays the same way.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tcp::Config c;
  c.local = *netip::ParseAddr("10.0.0.2");
  c.remote = *netip::ParseAddr("10.0.0.1");
  c.local_port = 0xc001;
  c.remote_port = 80;
  c.recv_buffer = 64 * 1024;
  c.send_buffer = 64 * 1024;
  std::size_t sent = 0;
  tcp::Connection conn(c, kFuzzIss, [&](wg::Bytes p) { sent += p.size(); });
  tcp::TimePoint now{};
  conn.Open(now);
  static std::vector<std::uint8_t> junk(70000, 'x');
  std::vector<std::uint8_t> rd(70000);
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t op = data[i++];
    // Hands out at most what is left, so `i` cannot pass `size`. Callers compare the returned
    // count for fixed headers and accept a short tail for options and payload.
    auto take = [&](std::size_t n) {
      const std::uint8_t* p = data + i;
      const std::size_t k = std::min(n, size - i);
      i += k;
      return std::make_pair(p, k);
    };
    switch (op % 6) {
      case 0:
      case 1: {  // a segment near the current numbers
        auto [h, n] = take(12);
        if (n < 12) return 0;
        // A 24-bit value less 0x8000 reaches both sides of the base: bytes 00 80 00 give exactly
        // kFuzzPeerIss, and 00 00 00 lands 32768 below it.
        const std::uint32_t seq = kFuzzPeerIss + (std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3]) - 0x8000;
        const std::uint32_t ack = kFuzzIss + (std::uint32_t(h[4]) << 16 | std::uint32_t(h[5]) << 8 | h[6]) - 0x8000;
        const std::uint16_t wnd = static_cast<std::uint16_t>(h[7] << 8 | h[8]);
        auto [o, ol] = take(std::min<std::size_t>(h[9] % 41, 40));
        auto [pl, pn] = take(std::size_t(h[10]) << 3 | (h[11] & 7));
        // Odd operations set ACK and use the exact handshake numbers, so a flag byte of 0x02
        // becomes a valid SYN-ACK and lets the input get past the dial; even ones keep the numbers
        // chosen above.
        auto pkt = FuzzPacket(op % 2 ? std::uint8_t(h[0] | 0x10) : h[0], op % 2 ? kFuzzPeerIss : seq,
                              op % 2 ? kFuzzIss + 1 : ack, wnd, o, ol, pl, pn);
        if (auto s = tcp::ParseSegment(pkt)) conn.Input(*s, now);
        break;
      }
      case 2: {  // write
        auto [h, n] = take(2);
        if (n < 2) return 0;
        // The length is at most 65535, which stays inside the 70000 bytes of `junk`.
        conn.Write(wg::Bytes(junk.data(), std::size_t(h[0]) << 8 | h[1]), now);
        break;
      }
      case 3: {  // read
        auto [h, n] = take(1);
        if (n < 1) return 0;
        conn.Read(wg::MutBytes(rd.data(), std::size_t(h[0]) << 8), now);
        break;
      }
      case 4: {  // time passes
        auto [h, n] = take(1);
        if (n < 1) return 0;
        // A step is at most 5100 ms. The loop below ends only if each Tick disarms a due timer or
        // moves it past `now`; one left due would hang the run.
        now += std::chrono::milliseconds(std::size_t(h[0]) * 20);
        while (conn.NextTimer() <= now) conn.Tick(now);
        break;
      }
      case 5: {  // raw bytes to the parser; a shutdown or abort now and then
        auto [h, n] = take(1);
        if (n < 1) return 0;
        auto [r, rn] = take(h[0]);
        (void)tcp::ParseSegment(wg::Bytes(r, rn));
        // The byte that gave the raw length also picks the action, and later records go on driving
        // the closing or aborted connection.
        if (h[0] == 0xfe) conn.Shutdown(now);
        if (h[0] == 0xff) conn.Abort(now);
        break;
      }
    }
  }
  return 0;
}
