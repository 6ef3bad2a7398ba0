// What a VMess server sends back for one request: the response header, then
// the body chunks. The first byte picks the security, the chunk options and
// the header form; the second, when set, has the harness seal a true response
// header before the rest (a fuzzer cannot forge its seal), so that the chunk
// framing behind it is reached: with security "none" the chunk lengths and
// payloads are plain bytes of the input.
#include <vector>

#include "common/net/deadline/fuzz_play.h"
#include "transport/vmess/vmess.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  namespace vmess = transport::vmess;
  if (size < 2) return 0;
  static const vmess::Security kSecurities[] = {vmess::Security::None, vmess::Security::AES128GCM,
                                                vmess::Security::ChaCha20Poly1305, vmess::Security::AES128CFB};
  const std::uint8_t pick = data[0];
  const bool aead = (pick & 0x80) == 0;
  static const char* kNames[] = {"none", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb"};
  auto client = vmess::Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", kNames[pick & 3], aead ? 0 : 1, {});
  if (!client) return 0;
  vmess::Session s{};
  s.auth = 0x5a;
  s.response = vmess::ResponseKeys(s.request, aead);
  s.security = kSecurities[pick & 3];
  s.options = static_cast<std::uint8_t>((pick >> 2) & (vmess::kOptChunkStream | vmess::kOptChunkMasking |
                                                       vmess::kOptGlobalPadding | vmess::kOptAuthenticatedLength));
  std::vector<std::uint8_t> peer;
  if (data[1] != 0) peer = vmess::SealResponseHeader(s, aead, s.auth, 0);
  peer.insert(peer.end(), data + 2, data + size);
  common::net::deadline::fuzzing::PlayAndClose(peer, [&](common::net::ConnPtr c) -> Task<void> {
    vmess::Destination dst{vmess::kCommandTCP, "127.0.0.1", 80};
    auto conn = co_await (*client)->StreamConnWith(std::move(c), s, dst, false);
    if (!conn) co_return;
    std::vector<std::byte> buf(4096);
    for (int i = 0; i < 256; ++i) {
      auto got = co_await (*conn)->Read(buf);
      if (!got) break;
    }
  });
  return 0;
}
