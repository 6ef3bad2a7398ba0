#pragma once
// ShadowTLS's building blocks on the wire: the running HMACs, the tags, the
// version 3 hello signature and handshake-record rewrite, and the data
// frames of versions 2 and 3.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"

struct evp_mac_ctx_st;

namespace zentra::transport::sing_shadowtls {

/// An HMAC-SHA1 keyed with the password that goes on across records; `Tag`
/// reads the digest so far without ending it.
class RunningHmac {
 public:
  explicit RunningHmac(std::string_view key);
  RunningHmac(const RunningHmac& other);
  RunningHmac& operator=(const RunningHmac& other);
  ~RunningHmac();
  void Update(std::string_view data);
  /// The first `n` bytes of the digest of everything fed so far.
  std::string Tag(std::size_t n = 4) const;

 private:
  evp_mac_ctx_st* ctx_;
};

inline constexpr std::size_t kTagSize = 4;
inline constexpr std::size_t kV2TagSize = 8;
inline constexpr std::size_t kHelloSessionIdOffset = 39;  // in the handshake message
/// The alert a receiver sends before closing on a bad frame.
inline constexpr std::string_view kBadRecordMacAlert{"\x15\x03\x03\x00\x02\x02\x14", 7};

/// The hello tag: HMAC(password, hello with the last 4 session-ID bytes
/// zero), first 4 bytes.
std::string HelloTag(std::string_view password, std::string_view hello_with_zero_tag);
/// Whether the hello handshake message carries a valid tag for `password`.
bool HelloAuthentic(std::string_view password, std::string_view hello);

/// The 32-byte XOR key of version 3's handshake-phase records.
std::string XorKey(std::string_view password, std::string_view server_random);
void XorInPlace(std::string& data, std::string_view key);

/// A record `17 03 03 ‖ length ‖ payload`.
std::string AppDataRecord(std::string_view payload);

/// The sending half of version 3's data frames: tag over the data, then the
/// tag fed back.
std::string SealFrame(RunningHmac& mac, std::string_view data);
/// The receiving half: true and the data when the fragment's tag is valid
/// (the state then holds the data and the tag), false with the state unchanged.
bool OpenFrame(RunningHmac& mac, std::string_view fragment, std::string& data);

/// `ServerRandom` from a ServerHello record's payload, empty when malformed.
std::string ServerRandomOf(std::string_view server_hello_payload);
/// Whether a ServerHello record's payload selects TLS 1.3.
bool ServerHelloIsTls13(std::string_view server_hello_payload);

}  // namespace zentra::transport::sing_shadowtls
