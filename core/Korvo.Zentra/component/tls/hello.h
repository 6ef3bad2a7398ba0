#pragma once
// ClientHello templates and messages of our own TLS core. A template lists a
// browser's suites, groups and extensions in its order; building fills in the
// per-connection values (random, session ID, GREASE, key shares, ECH GREASE,
// padding, and a shuffled order for the shapes that shuffle).

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "component/tls/keyshare.h"

namespace zentra::component::tls::core {

// Extension code points.
enum ExtensionType : std::uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSct = 18,
  kExtPadding = 21,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPskModes = 45,
  kExtCertificateAuthorities = 47,
  kExtSignatureAlgorithmsCert = 50,
  kExtKeyShare = 51,
  kExtChannelId = 30032,
  kExtAlpsOld = 17513,
  kExtAlps = 17613,
  kExtEch = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

/// Placeholders in templates for the per-connection GREASE values.
inline constexpr std::uint16_t kGrease = 0x0a0a;       // suites, groups, versions, key shares
inline constexpr std::uint16_t kGreaseExt1 = 0x0a0a;   // the first GREASE extension (empty)
inline constexpr std::uint16_t kGreaseExt2 = 0x1a1a;   // the second (one zero byte)

bool IsGrease(std::uint16_t v);

/// One extension of a template: its type, and its body for the types whose
/// body is fixed (the others are built from the template's lists).
struct ExtensionSpec {
  std::uint16_t type;
  std::string body;
};

/// A browser's hello.
struct HelloSpec {
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> key_share_groups;
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> signature_algorithms;
  std::vector<std::uint16_t> cert_compression;
  std::vector<std::string> alpn;
  std::vector<std::string> alps;  // protocols of the application_settings extension
  std::vector<ExtensionSpec> extensions;
  /// Whether the extension order is shuffled per connection (GREASE,
  /// padding and pre_shared_key keep their places).
  bool shuffle = false;
  /// ECH GREASE payload lengths to choose from.
  std::vector<std::uint16_t> ech_grease_payloads = {144, 176, 208, 240};
  std::uint16_t record_size_limit = 0x4001;
  bool session_id = true;
};

/// One extension as it goes on the wire.
struct Extension {
  std::uint16_t type;
  std::string body;
};

/// A ClientHello as built (or parsed): its parts and its marshalled form.
struct ClientHello {
  std::uint16_t legacy_version = 0x0303;
  std::string random;      // 32 bytes
  std::string session_id;  // 0 or 32 bytes
  std::vector<std::uint16_t> suites;
  std::string compression = std::string(1, '\0');
  std::vector<Extension> extensions;
  /// Our private keys for the key shares offered (client side).
  std::vector<KeyShare> key_shares;
  /// The handshake message (type, length, body).
  std::string raw;

  Extension* Find(std::uint16_t type);
  const Extension* Find(std::uint16_t type) const;
  /// Re-marshals `raw` from the parts (padding recomputed).
  void Marshal();
  /// Re-marshals `raw` from the parts exactly as they are (a received hello).
  void MarshalAsIs();
};

/// What a ClientHello says, read from its body.
struct ParsedClientHello {
  ClientHello hello;
  std::string server_name;
  std::vector<std::string> alpn;
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> signature_algorithms;
  std::vector<std::pair<std::uint16_t, std::string>> key_shares;
  std::string cookie;
  bool has_ems = false;
  bool has_renegotiation_info = false;
  std::uint16_t record_size_limit = 0;
  std::vector<std::uint16_t> cert_compression;
};

/// Builds a hello from `spec` for `server_name` (none when empty or an IP
/// address) offering `alpn` in place of the hello's own list when given.
Result<ClientHello> BuildClientHello(const HelloSpec& spec, std::string_view server_name, std::mt19937_64& rng);
/// The fields of a ClientHello message (with its 4-byte header).
Result<ParsedClientHello> ParseClientHello(std::string_view msg);

/// The wire form of an ALPN protocol list (without the outer length).
std::string AlpnList(const std::vector<std::string>& protos);

/// JA3 text of a hello ("version,suites,extensions,groups,formats"), GREASE left out.
std::string Ja3Text(const ParsedClientHello& h);
/// JA4 fingerprint of a hello over TCP.
std::string Ja4(const ParsedClientHello& h);

}  // namespace zentra::component::tls::core
