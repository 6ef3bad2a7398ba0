/*
 * Turns a browser template into a ClientHello message, reads such a message back into fields, and
 * derives JA3 and JA4 text from the parsed form. GREASE values, the ECH payload length and the
 * extension order come from the caller's generator, while the random, session ID and ECH filler
 * come from OpenSSL, so a seeded generator does not fix the whole hello. In a ClientHello the
 * parts are the source and `raw` is their marshalled copy. A change to the parts reaches `raw`
 * only through Marshal or MarshalAsIs.
 */
#include "component/tls/hello.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/netip/addr.h"
#include "component/tls/suite.h"
#include "component/tls/wire.h"

namespace zentra::component::tls::core {

namespace {

std::string RandomBytes(std::size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return b;
}

// Puts one draw of 0 to 15 into the high half of both bytes: 3 gives 0x3000 | 0x0a00 | 0x0030 |
// 0x0a = 0x3a3a. The sixteen possible results are exactly the values IsGrease accepts.
std::uint16_t GreaseValue(std::mt19937_64& rng) {
  const auto i = static_cast<std::uint16_t>(rng() % 16);
  return static_cast<std::uint16_t>((i << 12) | 0x0a00 | (i << 4) | 0x0a);
}

// Writes the values behind a length prefix of `len_bytes` bytes, putting `grease` wherever the
// template holds the placeholder.
std::string U16List(int len_bytes, const std::vector<std::uint16_t>& v, std::uint16_t grease) {
  wire::Writer w;
  const auto m = w.Open(len_bytes);
  for (auto x : v) w.U16(x == kGrease ? grease : x);
  w.Close(m);
  return w.Take();
}

// Tells the shuffle which extensions stay put. It runs after the placeholders have been replaced,
// so GREASE is recognised by its pattern and not by kGreaseExt1 or kGreaseExt2.
bool KeepsPlace(std::uint16_t type) {
  return IsGrease(type) || type == kExtPadding || type == kExtPreSharedKey;
}

}  // namespace

// Both bytes must end in 0xa and be equal: 0x3a3a passes, while 0x1a2a fits the mask but fails the
// second test.
bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// Each name gets a one-byte length, so names that are empty or longer than 255 bytes are left out.
// The result can therefore be empty even when `protos` is not.
std::string AlpnList(const std::vector<std::string>& protos) {
  wire::Writer w;
  for (const auto& p : protos)
    if (!p.empty() && p.size() < 256) w.Vec(1, p);
  return w.Take();
}

// Gives the first match, or null when there is none. The pointer leads into `extensions`, so
// adding or erasing an entry can invalidate it.
Extension* ClientHello::Find(std::uint16_t type) {
  for (auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

const Extension* ClientHello::Find(std::uint16_t type) const {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

// May change `extensions` as well as `raw`: a padding entry gets a new body or is erased. Once it
// is erased, later calls take the early return below and no longer pad, even if the hello has
// since changed length.
void ClientHello::Marshal() {
  auto build = [&](bool with_padding, std::size_t padding_len) {
    wire::Writer w;
    w.U8(1);
    const auto len = w.Open(3);
    w.U16(legacy_version).Raw(random).Vec(1, session_id);
    const auto s = w.Open(2);
    for (auto c : suites) w.U16(c);
    w.Close(s);
    w.Vec(1, compression);
    const auto exts = w.Open(2);
    for (auto& e : extensions) {
      if (e.type == kExtPadding) {
        if (!with_padding) continue;
        e.body.assign(padding_len, '\0');
      }
      w.U16(e.type).Vec(2, e.body);
    }
    w.Close(exts);
    w.Close(len);
    return w.Take();
  };
  if (Find(kExtPadding) == nullptr) {
    raw = build(false, 0);
    return;
  }
  // Hellos between 256 and 511 bytes are padded to 512, the length some
  // middleboxes mishandle; others keep no padding extension.
  const std::size_t header_len = build(false, 0).size();
  if (header_len > 0xff && header_len < 0x200) {
    // The extension's own type and length take 4 bytes. A 300-byte hello is 212 short, so the body
    // is 208 and the total is 300 + 4 + 208 = 512. When fewer than 5 bytes are missing, the body
    // is still 1 byte and the total passes 512: 510 becomes 515.
    std::size_t pad = 0x200 - header_len;
    pad = pad >= 5 ? pad - 4 : 1;
    raw = build(true, pad);
  } else {
    std::erase_if(extensions, [](const Extension& e) { return e.type == kExtPadding; });
    raw = build(false, 0);
  }
}

// Unlike Marshal, this leaves the extension list alone: a padding entry is written with the body
// it has, whatever the total length.
void ClientHello::MarshalAsIs() {
  wire::Writer w;
  w.U8(1);
  const auto len = w.Open(3);
  w.U16(legacy_version).Raw(random).Vec(1, session_id);
  const auto s = w.Open(2);
  for (auto c : suites) w.U16(c);
  w.Close(s);
  w.Vec(1, compression);
  const auto exts = w.Open(2);
  for (const auto& e : extensions) w.U16(e.type).Vec(2, e.body);
  w.Close(exts);
  w.Close(len);
  raw = w.Take();
}

// Walks the template in order and fills in the bodies that depend on the connection. The one
// failure it reports is that of generating a key share. The private keys end up in `key_shares` in
// template order, with no entry for a GREASE share.
Result<ClientHello> BuildClientHello(const HelloSpec& spec, std::string_view server_name, std::mt19937_64& rng) {
  ClientHello h;
  h.random = RandomBytes(32);
  if (spec.session_id) h.session_id = RandomBytes(32);
  // The draws are made in a fixed order whether or not the template uses them. With a seeded
  // generator, adding or moving one changes the later values and the shuffle.
  const std::uint16_t g_suite = GreaseValue(rng), g_group = GreaseValue(rng), g_version = GreaseValue(rng);
  const std::uint16_t g_ext1 = GreaseValue(rng);
  std::uint16_t g_ext2 = GreaseValue(rng);
  // A hello may not carry the same extension type twice. Flipping one bit in each high half keeps
  // the value GREASE: 0x3a3a becomes 0x2a2a.
  if (g_ext2 == g_ext1) g_ext2 ^= 0x1010;
  for (auto c : spec.suites) h.suites.push_back(c == kGrease ? g_suite : c);
  const bool name_ok = !server_name.empty() && !common::netip::ParseAddr(std::string(server_name));

  for (const auto& x : spec.extensions) {
    // Starts from the template's body, so types without a case of their own go out with it
    // unchanged.
    Extension e{x.type, x.body};
    switch (x.type) {
      case kGreaseExt1: e = {g_ext1, ""}; break;
      case kGreaseExt2: e = {g_ext2, std::string(1, '\0')}; break;
      case kExtServerName: {
        // Here `continue` goes to the next template entry and skips the push_back below, so the
        // extension is absent and not sent empty. An empty ALPN list and pre_shared_key are
        // dropped the same way.
        if (!name_ok) continue;
        wire::Writer w;
        const auto l = w.Open(2);
        w.U8(0).Vec(2, server_name);
        w.Close(l);
        e.body = w.Take();
        break;
      }
      case kExtSupportedGroups: e.body = U16List(2, spec.groups, g_group); break;
      case kExtSignatureAlgorithms: e.body = U16List(2, spec.signature_algorithms, 0); break;
      case kExtSupportedVersions: e.body = U16List(1, spec.versions, g_version); break;
      case kExtCompressCertificate: {
        wire::Writer w;
        const auto l = w.Open(1);
        for (auto a : spec.cert_compression) w.U16(a);
        w.Close(l);
        e.body = w.Take();
        break;
      }
      case kExtAlpn:
        if (spec.alpn.empty()) continue;
        e.body = wire::Writer().Vec(2, AlpnList(spec.alpn)).Take();
        break;
      case kExtAlps:
      case kExtAlpsOld: e.body = wire::Writer().Vec(2, AlpnList(spec.alps)).Take(); break;
      case kExtRecordSizeLimit: e.body = wire::Writer().U16(spec.record_size_limit).Take(); break;
      case kExtKeyShare: {
        wire::Writer w;
        const auto l = w.Open(2);
        for (auto g : spec.key_share_groups) {
          if (g == kGrease) {
            // Uses the same value as the supported_groups list, because a key share must belong to
            // a group the hello offers.
            w.U16(g_group).Vec(2, std::string(1, '\0'));
            continue;
          }
          auto ks = GenerateKeyShare(g);
          if (!ks) return Fail(ks.error());
          w.U16(g).Vec(2, ks->public_share);
          // Moved only after the public half has been written; the private half is needed later to
          // finish the key exchange.
          h.key_shares.push_back(std::move(*ks));
        }
        w.Close(l);
        e.body = w.Take();
        break;
      }
      case kExtEch: {
        // An ECH offer with no configuration behind it: outer type, the
        // HKDF-SHA256/AES-128-GCM suite, a random config ID, encapsulated key
        // and payload.
        wire::Writer w;
        w.U8(0).U16(0x0001).U16(0x0001).U8(static_cast<std::uint8_t>(rng()));
        w.Vec(2, RandomBytes(32));
        // The fallback of 176 also keeps the modulo from dividing by zero when the template lists
        // no lengths.
        const auto n = spec.ech_grease_payloads.empty()
                           ? std::uint16_t{176}
                           : spec.ech_grease_payloads[rng() % spec.ech_grease_payloads.size()];
        w.Vec(2, RandomBytes(n));
        e.body = w.Take();
        break;
      }
      case kExtPreSharedKey: continue;  // no stored session to resume
      default: break;
    }
    h.extensions.push_back(std::move(e));
  }
  if (spec.shuffle) {
    // Holds the positions that may trade places. For GREASE, A, B, GREASE, C, padding these are 1,
    // 2 and 4, so A, B and C are permuted among those slots and the rest stay where they are.
    std::vector<std::size_t> movable;
    for (std::size_t i = 0; i < h.extensions.size(); ++i)
      if (!KeepsPlace(h.extensions[i].type)) movable.push_back(i);
    std::vector<Extension> picked;
    for (auto i : movable) picked.push_back(h.extensions[i]);
    std::shuffle(picked.begin(), picked.end(), rng);
    for (std::size_t k = 0; k < movable.size(); ++k) h.extensions[movable[k]] = std::move(picked[k]);
  }
  // Has to follow the shuffle, since `raw` records the extension order.
  h.Marshal();
  return h;
}

// Works in two passes: the first splits the message into its parts and the extension list, the
// second decodes the known extension bodies. A different message type or bytes after the message
// are refused. The result holds copies, so it does not depend on `msg` staying alive.
Result<ParsedClientHello> ParseClientHello(std::string_view msg) {
  const Error bad("tls: malformed ClientHello");
  wire::Reader r(msg);
  if (r.U8() != 1) return Fail(bad);
  wire::Reader b = r.Vec(3);
  if (!r.Ok() || !r.Empty()) return Fail(bad);
  ParsedClientHello p;
  ClientHello& h = p.hello;
  h.raw.assign(msg);
  h.legacy_version = b.U16();
  h.random.assign(b.Bytes(32));
  h.session_id.assign(b.VecBytes(1));
  wire::Reader suites = b.Vec(2);
  while (suites.Ok() && !suites.Empty()) h.suites.push_back(suites.U16());
  h.compression.assign(b.VecBytes(1));
  if (!b.Ok() || h.session_id.size() > 32) return Fail(bad);
  // A hello may end after its compression methods; it then parses with no extensions and the
  // fields drawn from them keep their defaults.
  if (!b.Empty()) {
    wire::Reader exts = b.Vec(2);
    while (exts.Ok() && !exts.Empty()) {
      Extension e;
      e.type = exts.U16();
      e.body.assign(exts.VecBytes(2));
      // With duplicates refused, the second pass meets each type at most once and Find has a
      // single answer.
      for (const auto& seen : h.extensions)
        if (seen.type == e.type) return Fail(Error("tls: duplicate extension in ClientHello"));
      h.extensions.push_back(e);
    }
    if (!exts.Ok()) return Fail(bad);
  }
  for (const auto& e : h.extensions) {
    wire::Reader x(e.body);
    switch (e.type) {
      case kExtServerName: {
        wire::Reader list = x.Vec(2);
        while (list.Ok() && !list.Empty()) {
          const auto kind = list.U8();
          const auto name = list.VecBytes(2);
          // Kind 0 is a host name; the first one that is not empty is kept.
          if (kind == 0 && p.server_name.empty()) p.server_name.assign(name);
        }
        if (!list.Ok()) return Fail(bad);
        break;
      }
      case kExtAlpn: {
        wire::Reader list = x.Vec(2);
        while (list.Ok() && !list.Empty()) p.alpn.emplace_back(list.VecBytes(1));
        if (!list.Ok()) return Fail(bad);
        break;
      }
      case kExtSupportedVersions: {
        wire::Reader list = x.Vec(1);
        while (list.Ok() && !list.Empty()) p.versions.push_back(list.U16());
        break;
      }
      case kExtSupportedGroups: {
        wire::Reader list = x.Vec(2);
        while (list.Ok() && !list.Empty()) p.groups.push_back(list.U16());
        break;
      }
      case kExtSignatureAlgorithms: {
        wire::Reader list = x.Vec(2);
        while (list.Ok() && !list.Empty()) p.signature_algorithms.push_back(list.U16());
        break;
      }
      case kExtKeyShare: {
        wire::Reader list = x.Vec(2);
        while (list.Ok() && !list.Empty()) {
          const auto g = list.U16();
          p.key_shares.emplace_back(g, std::string(list.VecBytes(2)));
        }
        if (!list.Ok()) return Fail(bad);
        break;
      }
      case kExtCookie: p.cookie.assign(x.VecBytes(2)); break;
      case kExtExtendedMasterSecret: p.has_ems = true; break;
      case kExtRenegotiationInfo: p.has_renegotiation_info = true; break;
      case kExtRecordSizeLimit: p.record_size_limit = x.U16(); break;
      case kExtCompressCertificate: {
        wire::Reader list = x.Vec(1);
        while (list.Ok() && !list.Empty()) p.cert_compression.push_back(list.U16());
        break;
      }
      default: break;
    }
  }
  return p;
}

// Numbers are decimal and keep their order in the hello, so suites 0x1301 and 0x1302 read
// "4865-4866". Shuffled extensions therefore change the text from one connection to the next. The
// version is the legacy field, not the supported_versions list.
std::string Ja3Text(const ParsedClientHello& p) {
  auto join = [](const auto& v) {
    std::string out;
    for (auto x : v) {
      if (IsGrease(static_cast<std::uint16_t>(x))) continue;
      if (!out.empty()) out += '-';
      out += std::to_string(x);
    }
    return out;
  };
  std::vector<std::uint16_t> exts;
  for (const auto& e : p.hello.extensions) exts.push_back(e.type);
  std::vector<int> formats;
  if (const auto* e = p.hello.Find(kExtEcPointFormats)) {
    wire::Reader r(e->body);
    // The cast keeps bytes above 127 from turning negative where char is signed. A hello without
    // this extension leaves the last field empty.
    for (char c : r.VecBytes(1)) formats.push_back(static_cast<std::uint8_t>(c));
  }
  return fmt::format("{},{},{},{},{}", p.hello.legacy_version, join(p.hello.suites), join(exts), join(p.groups),
                     fmt::join(formats, "-"));
}

// Joins a readable prefix and two short hashes. TLS 1.3 with a server name, 15 suites, 16
// extensions and "h2" first in the ALPN list gives the prefix "t13d1516h2".
std::string Ja4(const ParsedClientHello& p) {
  auto sha12 = [](const std::string& s) {
    const std::string h = Hash(EVP_sha256(), s);
    std::string hex;
    for (unsigned char c : h) hex += fmt::format("{:02x}", c);
    // Twelve hex digits stand for the first 6 bytes of the digest.
    return hex.substr(0, 12);
  };
  std::uint16_t version = p.hello.legacy_version;
  for (auto v : p.versions)
    if (!IsGrease(v)) version = std::max(version, v);
  const char* ver = version == 0x0304 ? "13" : version == 0x0303 ? "12" : version == 0x0302 ? "11" : "10";
  std::vector<std::uint16_t> suites, exts;
  for (auto c : p.hello.suites)
    if (!IsGrease(c)) suites.push_back(c);
  for (const auto& e : p.hello.extensions)
    if (!IsGrease(e.type)) exts.push_back(e.type);
  std::string alpn = "00";
  // Takes the first and last characters of the first protocol: "h2" stays "h2" and "http/1.1"
  // becomes "h1".
  if (!p.alpn.empty() && !p.alpn[0].empty()) alpn = {p.alpn[0].front(), p.alpn[0].back()};
  // The extension count includes server name and ALPN, although the hash below leaves both out.
  // The cap of 99 keeps each count at two digits.
  std::string a = fmt::format("t{}{}{:02}{:02}{}", ver, p.server_name.empty() ? 'i' : 'd',
                              std::min<std::size_t>(suites.size(), 99), std::min<std::size_t>(exts.size(), 99), alpn);
  // Sorting makes the hashes independent of suite and extension order, so a shuffled hello keeps
  // its fingerprint. The signature algorithms further down stay in their offered order.
  std::sort(suites.begin(), suites.end());
  std::vector<std::string> sh, eh, sig;
  for (auto c : suites) sh.push_back(fmt::format("{:04x}", c));
  std::sort(exts.begin(), exts.end());
  for (auto e : exts)
    if (e != kExtServerName && e != kExtAlpn) eh.push_back(fmt::format("{:04x}", e));
  for (auto s : p.signature_algorithms) sig.push_back(fmt::format("{:04x}", s));
  std::string c = fmt::format("{}", fmt::join(eh, ","));
  if (!sig.empty()) c += fmt::format("_{}", fmt::join(sig, ","));
  return fmt::format("{}_{}_{}", a, sha12(fmt::format("{}", fmt::join(sh, ","))), sha12(c));
}

}  // namespace zentra::component::tls::core
