/*
 * Describes the ClientHello shapes of several browsers as data: suites, groups, key shares,
 * versions, signature algorithms and an ordered list of extensions. `SpecOf` picks a builder from
 * the client name and version, and each builder fills a fresh `HelloSpec`. The Chrome builder
 * serves several versions through a few options, and is also the base that the seeded random shape
 * edits. Order matters throughout, since it is part of what makes a hello look like a given
 * client. Extensions with a fixed body carry it here; the others are listed with the shared empty
 * string.
 */
#include "component/tls/shapes.h"

#include <algorithm>
#include <random>

namespace zentra::component::tls::core {

namespace {

// GREASE has to stay first: `Randomized` shuffles from the second entry on. These tables are built
// during static initialization, so `SpecOf` must not be called from another unit's static
// initializers.
const std::vector<std::uint16_t> kChromeSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                                  0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<std::uint16_t> kChromeSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

const std::string kEmpty;
const std::string kRenegotiationInfo(1, '\0');
// The explicit lengths here and below are needed because the bodies contain zero bytes; from the
// bare literal this string would end after one byte.
const std::string kPointFormats("\x01\x00", 2);
const std::string kStatusRequest("\x01\x00\x00\x00\x00", 5);
const std::string kPskModes("\x01\x01", 2);

// What differs between the Chrome versions. Callers name only the fields they change, so one that
// leaves out `alps` gets the old code point, and leaving the extension out takes an explicit 0.
struct ChromeOptions {
  std::uint16_t pq = 0;       // hybrid group sent first, 0 for none
  std::uint16_t alps = kExtAlpsOld;  // 0 for none
  bool ech = false;
  bool shuffle = false;
  bool psk = false;
};

// Builds a Chrome hello in its unshuffled order. `groups` and `key_share_groups` grow side by
// side, because TLS 1.3 allows a key share only for a group that is also offered, and in the same
// order.
HelloSpec Chrome(const ChromeOptions& o) {
  HelloSpec s;
  s.suites = kChromeSuites;
  s.groups = {kGrease};
  s.key_share_groups = {kGrease};
  // With a hybrid group the shares are GREASE, the hybrid and X25519; without one, GREASE and
  // X25519. The hybrid comes before X25519 in both lists.
  if (o.pq != 0) {
    s.groups.push_back(o.pq);
    s.key_share_groups.push_back(o.pq);
  }
  s.groups.insert(s.groups.end(), {kGroupX25519, kGroupP256, kGroupP384});
  s.key_share_groups.push_back(kGroupX25519);
  s.versions = {kGrease, 0x0304, 0x0303};
  s.signature_algorithms = kChromeSigalgs;
  s.cert_compression = {2};  // brotli
  s.alpn = {"h2", "http/1.1"};
  s.alps = {"h2"};
  // Only passes the wish on: the list below keeps its written order in the returned spec.
  s.shuffle = o.shuffle;
  s.extensions = {{kGreaseExt1, kEmpty},
                  {kExtServerName, kEmpty},
                  {kExtExtendedMasterSecret, kEmpty},
                  {kExtRenegotiationInfo, kRenegotiationInfo},
                  {kExtSupportedGroups, kEmpty},
                  {kExtEcPointFormats, kPointFormats},
                  {kExtSessionTicket, kEmpty},
                  {kExtAlpn, kEmpty},
                  {kExtStatusRequest, kStatusRequest},
                  {kExtSignatureAlgorithms, kEmpty},
                  {kExtSct, kEmpty},
                  {kExtKeyShare, kEmpty},
                  {kExtPskModes, kPskModes},
                  {kExtSupportedVersions, kEmpty},
                  {kExtCompressCertificate, kEmpty}};
  // The optional entries go in ahead of the closing GREASE and padding, so their place does not
  // depend on which of them are present.
  if (o.alps != 0) s.extensions.push_back({o.alps, kEmpty});
  if (o.ech) s.extensions.push_back({kExtEch, kEmpty});
  s.extensions.push_back({kGreaseExt2, kEmpty});
  s.extensions.push_back({kExtPadding, kEmpty});
  // Must remain the last push: TLS 1.3 requires pre_shared_key to be the final extension of a
  // ClientHello.
  if (o.psk) s.extensions.push_back({kExtPreSharedKey, kEmpty});
  return s;
}

// Unlike the Chrome shape it has no GREASE entries and does not ask for shuffling. It offers six
// groups but sends key shares for just the first two.
HelloSpec Firefox120() {
  HelloSpec s;
  s.suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
              0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.groups = {kGroupX25519, kGroupP256, kGroupP384, kGroupP521, 0x0100, 0x0101};
  s.key_share_groups = {kGroupX25519, kGroupP256};
  s.versions = {0x0304, 0x0303};
  s.signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.alpn = {"h2", "http/1.1"};
  s.ech_grease_payloads = {239};
  // The body begins with a zero byte, so without the length the string would be empty.
  const std::string delegated("\x00\x08\x04\x03\x05\x03\x06\x03\x02\x03", 10);
  s.extensions = {{kExtServerName, kEmpty},
                  {kExtExtendedMasterSecret, kEmpty},
                  {kExtRenegotiationInfo, kRenegotiationInfo},
                  {kExtSupportedGroups, kEmpty},
                  {kExtEcPointFormats, kPointFormats},
                  {kExtSessionTicket, kEmpty},
                  {kExtAlpn, kEmpty},
                  {kExtStatusRequest, kStatusRequest},
                  {kExtDelegatedCredentials, delegated},
                  {kExtKeyShare, kEmpty},
                  {kExtSupportedVersions, kEmpty},
                  {kExtSignatureAlgorithms, kEmpty},
                  {kExtPskModes, kPskModes},
                  {kExtRecordSizeLimit, kEmpty},
                  {kExtEch, kEmpty}};
  return s;
}

// One builder for two shapes, which differ in the suite list and in the certificate compression
// extension.
HelloSpec Apple(bool ios14) {
  HelloSpec s;
  if (ios14) {
    // The other list with six more suites put in (0xc024, 0xc023, 0xc028, 0xc027, 0x003d, 0x003c);
    // the shared ones keep their order, so a change to one list may be due in both.
    s.suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc024, 0xc023, 0xc00a,
                0xc009,  0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012,
                0x000a};
  } else {
    s.suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                0xc009,  0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  }
  s.groups = {kGrease, kGroupX25519, kGroupP256, kGroupP384, kGroupP521};
  s.key_share_groups = {kGrease, kGroupX25519};
  s.versions = {kGrease, 0x0304, 0x0303, 0x0302, 0x0301};
  s.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.cert_compression = {1};  // zlib
  s.alpn = {"h2", "http/1.1"};
  s.extensions = {{kGreaseExt1, kEmpty},
                  {kExtServerName, kEmpty},
                  {kExtExtendedMasterSecret, kEmpty},
                  {kExtRenegotiationInfo, kRenegotiationInfo},
                  {kExtSupportedGroups, kEmpty},
                  {kExtEcPointFormats, kPointFormats},
                  {kExtAlpn, kEmpty},
                  {kExtStatusRequest, kStatusRequest},
                  {kExtSignatureAlgorithms, kEmpty},
                  {kExtSct, kEmpty},
                  {kExtKeyShare, kEmpty},
                  {kExtPskModes, kPskModes},
                  {kExtSupportedVersions, kEmpty}};
  // Added here rather than in the list above so that it lands before the trailing GREASE and
  // padding. The iOS shape leaves it out even though `cert_compression` is filled for both.
  if (!ios14) s.extensions.push_back({kExtCompressCertificate, kEmpty});
  s.extensions.push_back({kGreaseExt2, kEmpty});
  s.extensions.push_back({kExtPadding, kEmpty});
  return s;
}

// No GREASE, and a single X25519 share: a TLS 1.3 server that insists on P-256 or P-384 has to ask
// for a second hello.
HelloSpec Android11() {
  HelloSpec s;
  s.suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
              0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.groups = {kGroupX25519, kGroupP256, kGroupP384};
  s.key_share_groups = {kGroupX25519};
  s.versions = {0x0304, 0x0303};
  s.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.alpn = {"h2", "http/1.1"};
  s.extensions = {{kExtServerName, kEmpty},        {kExtExtendedMasterSecret, kEmpty},
                  {kExtRenegotiationInfo, kRenegotiationInfo}, {kExtSupportedGroups, kEmpty},
                  {kExtEcPointFormats, kPointFormats},          {kExtSessionTicket, kEmpty},
                  {kExtAlpn, kEmpty},                           {kExtSignatureAlgorithms, kEmpty},
                  {kExtKeyShare, kEmpty},                       {kExtPskModes, kPskModes},
                  {kExtSupportedVersions, kEmpty},              {kExtPadding, kEmpty}};
  return s;
}

// One shape per process: the seed decides suite order, ALPN, the first key
// share and the extension order; GREASE and randoms still vary.
HelloSpec Randomized(const ClientHelloID& id) {
  // Equal seeds give equal draws, so the number and order of draws below are part of the shape: a
  // new one in the middle changes every later choice. The caller has checked that `seed` is set.
  std::seed_seq seq(id.seed->begin(), id.seed->end());
  std::mt19937_64 rng(seq);
  const Weights w = id.weights.value_or(Weights{});
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  HelloSpec s = Chrome({.pq = 0, .alps = kExtAlpsOld, .ech = false, .shuffle = false, .psk = false});
  // Starts at the second entry to keep GREASE in front.
  if (chance(w.cipher_suites_shuffle)) std::shuffle(s.suites.begin() + 1, s.suites.end(), rng);
  // The weight is the chance of offering TLS 1.3, hence the negation. Suites go by their high
  // byte: 0x1301 is dropped, 0xc02b stays.
  if (!chance(w.tls_version_max_tls13)) {
    // TLS 1.2 at most: no TLS 1.3 suites, versions or key shares.
    std::erase_if(s.suites, [](std::uint16_t c) { return (c >> 8) == 0x13; });
    std::erase_if(s.extensions, [](const ExtensionSpec& e) {
      return e.type == kExtSupportedVersions || e.type == kExtKeyShare || e.type == kExtPskModes;
    });
  }
  // P-256 is already among the Chrome groups, so this share stays valid. The draw is made even
  // when the key share extension was removed above.
  if (chance(w.first_key_share_p256)) s.key_share_groups = {kGrease, kGroupP256};
  // ALPS is set up for h2 alone, so it goes when h2 is not offered.
  if (!chance(w.alpn_h2)) {
    s.alpn = {"http/1.1"};
    std::erase_if(s.extensions, [](const ExtensionSpec& e) { return e.type == kExtAlpsOld; });
  }
  // Collects the slots that may change. With nothing removed these are 1 to 15; GREASE at 0 and 16
  // and the padding at 17 keep their places. The base has no pre_shared_key, which could not be
  // moved from the end.
  std::vector<std::size_t> movable;
  for (std::size_t i = 0; i < s.extensions.size(); ++i) {
    const auto t = s.extensions[i].type;
    if (t != kGreaseExt1 && t != kGreaseExt2 && t != kExtPadding) movable.push_back(i);
  }
  std::vector<ExtensionSpec> picked;
  for (auto i : movable) picked.push_back(s.extensions[i]);
  std::shuffle(picked.begin(), picked.end(), rng);
  // The shuffled extensions go back into the same slots, so the fixed ones between them do not
  // shift.
  for (std::size_t k = 0; k < movable.size(); ++k) s.extensions[movable[k]] = picked[k];
  return s;
}

}  // namespace

// Names are matched exactly and nothing is rejected: an unknown Chrome version gets the newest
// shape, while an unknown client, or "Randomized" without a seed, falls through to the Chrome
// shape without ALPS.
HelloSpec SpecOf(const ClientHelloID& id) {
  if (id.client == "Randomized" && id.seed) return Randomized(id);
  if (id.client == "Firefox") return Firefox120();
  if (id.client == "Safari") return Apple(false);
  if (id.client == "iOS") return Apple(true);
  if (id.client == "Android") return Android11();
  if (id.client == "Chrome") {
    const auto& v = id.version;
    if (v == "100_PSK") return Chrome({.psk = true});
    if (v == "106") return Chrome({.shuffle = true});
    if (v == "114_PSK") return Chrome({.shuffle = true, .psk = true});
    if (v == "115_PQ") return Chrome({.pq = kGroupX25519Kyber768Draft00, .shuffle = true});
    if (v == "115_PQ_PSK") return Chrome({.pq = kGroupX25519Kyber768Draft00, .shuffle = true, .psk = true});
    if (v == "120") return Chrome({.ech = true, .shuffle = true});
    return Chrome({.pq = kGroupX25519MLKEM768, .alps = kExtAlps, .ech = true, .shuffle = true});  // 133
  }
  // Edge 85, 360Browser 7.5, QQBrowser 11.1: Chromium builds from before
  // ALPS and extension shuffling.
  return Chrome({.alps = 0});
}

// A hello that copies no browser: no GREASE, no padding, a fixed order and the caller's own
// protocols.
HelloSpec StandardSpec(std::vector<std::string> alpn) {
  HelloSpec s;
  s.suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014};
  s.groups = {kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384, kGroupP521};
  s.key_share_groups = {kGroupX25519MLKEM768, kGroupX25519};
  s.versions = {0x0304, 0x0303};
  s.signature_algorithms = {0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0503, 0x0603};
  s.alpn = std::move(alpn);
  s.extensions = {{kExtServerName, kEmpty},
                  {kExtStatusRequest, kStatusRequest},
                  {kExtSupportedGroups, kEmpty},
                  {kExtEcPointFormats, kPointFormats},
                  {kExtSignatureAlgorithms, kEmpty},
                  {kExtRenegotiationInfo, kRenegotiationInfo},
                  {kExtSct, kEmpty},
                  {kExtExtendedMasterSecret, kEmpty},
                  {kExtSupportedVersions, kEmpty},
                  {kExtPskModes, kPskModes},
                  {kExtKeyShare, kEmpty}};
  // Position 6 puts ALPN between the renegotiation info and the SCT entry; inserting or removing
  // an extension before that point calls for a new index. With no protocols the extension is left
  // out, as TLS does not allow an empty list.
  if (!s.alpn.empty()) s.extensions.insert(s.extensions.begin() + 6, {kExtAlpn, kEmpty});
  return s;
}

}  // namespace zentra::component::tls::core
