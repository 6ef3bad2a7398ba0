/*
 * Builds, seals and opens Encrypted Client Hello offers over HPKE. On the client, OfferEch parses
 * a config list, picks a configuration and cipher suite, and seals an encoded copy of the real
 * hello inside an outer hello that names only the public name. On the server, OpenEch rebuilds the
 * same additional data and HPKE info, tries its keys, and reconstructs the inner hello from the
 * plaintext plus pieces of the outer one. Both sides must therefore agree byte for byte on the
 * config's raw form and on the outer hello with its payload zeroed.
 */
#include "component/tls/ech.h"

#include <openssl/rand.h>

#include "common/crypto/hpke.h"
#include "component/tls/suite.h"
#include "component/tls/wire.h"

namespace zentra::component::tls::core {

namespace crypto = common::crypto;

namespace {

// HPKE info string: the label, one zero byte, then the raw config. The lengths are passed
// explicitly because the zero byte is part of the value.
std::string EchInfo(std::string_view config) { return std::string("tls ech", 7) + std::string(1, '\0') + std::string(config); }

std::string EchRandom(std::size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return b;
}

// Replaces the body in place when the extension exists, so its position among the extensions is
// kept; otherwise appends it.
void SetExtension(ClientHello& h, std::uint16_t type, std::string body) {
  if (auto* e = h.Find(type))
    e->body = std::move(body);
  else
    h.extensions.push_back({type, std::move(body)});
}

}  // namespace

Result<std::vector<EchConfig>> ParseEchConfigList(std::string_view list) {
  const Error bad("tls: malformed ECH config list");
  wire::Reader r(list);
  wire::Reader configs = r.Vec(2);
  // The outer length must cover the input exactly, so trailing bytes fail the whole list.
  if (!r.Ok() || !r.Empty()) return Fail(bad);
  std::vector<EchConfig> out;
  while (configs.Ok() && !configs.Empty()) {
    const std::string_view start = configs.Rest();
    const auto version = configs.U16();
    const std::string_view contents = configs.VecBytes(2);
    if (!configs.Ok()) return Fail(bad);
    // The contents are already consumed here, so skipping leaves the reader at the next
    // configuration.
    if (version != kEchVersion) continue;
    EchConfig c;
    // The 4 covers the two-byte version and two-byte length ahead of the contents. These exact
    // bytes later feed EchInfo, so they are kept rather than rebuilt from the parsed fields.
    c.raw.assign(start.substr(0, 4 + contents.size()));
    wire::Reader x(contents);
    c.config_id = x.U8();
    c.kem_id = x.U16();
    c.public_key.assign(x.VecBytes(2));
    wire::Reader suites = x.Vec(2);
    while (suites.Ok() && !suites.Empty()) {
      // Read in its own statement because the order in which function arguments are evaluated is
      // unspecified, which could swap KDF and AEAD.
      const auto kdf = suites.U16();
      c.suites.emplace_back(kdf, suites.U16());
    }
    c.maximum_name_length = x.U8();
    c.public_name.assign(x.VecBytes(1));
    x.VecBytes(2);  // extensions
    if (!x.Ok() || !suites.Ok()) return Fail(bad);
    out.push_back(std::move(c));
  }
  return out;
}

std::string MarshalEchConfigList(const std::vector<std::string>& configs) {
  wire::Writer w;
  const auto l = w.Open(2);
  for (const auto& c : configs) w.Raw(c);
  w.Close(l);
  return w.Take();
}

// The result is a single configuration without the list's length prefix; MarshalEchConfigList adds
// that. The closing zero is an empty extensions block.
std::string MakeEchConfig(std::uint8_t config_id, std::string_view public_key, std::string_view public_name,
                          std::uint8_t maximum_name_length) {
  wire::Writer w;
  w.U16(kEchVersion);
  const auto l = w.Open(2);
  w.U8(config_id).U16(crypto::kHpkeKemX25519Sha256).Vec(2, public_key);
  w.Vec(2, wire::Writer()
               .U16(crypto::kHpkeKdfSha256)
               .U16(crypto::kHpkeAes128Gcm)
               .U16(crypto::kHpkeKdfSha256)
               .U16(crypto::kHpkeChaCha20Poly1305)
               .Take());
  w.U8(maximum_name_length).Vec(1, public_name).U16(0);
  w.Close(l);
  return w.Take();
}

// The first configuration with a supported suite wins, in list order. `server_name` only sets the
// padding length here; the name itself must already be in `inner`.
Result<EchOffer> OfferEch(ClientHello inner, std::string_view list, std::string_view server_name) {
  auto configs = ParseEchConfigList(list);
  if (!configs) return Fail(configs.error());
  const EchConfig* chosen = nullptr;
  std::pair<std::uint16_t, std::uint16_t> suite{};
  for (const auto& c : *configs) {
    if (c.kem_id != crypto::kHpkeKemX25519Sha256) continue;
    for (const auto& s : c.suites)
      if (crypto::HpkeSuiteSupported(s.first, s.second)) {
        chosen = &c;
        suite = s;
        break;
      }
    if (chosen != nullptr) break;
  }
  if (chosen == nullptr) return Fail(Error("tls: no usable ECH configuration"));

  // ECH pads the inner hello itself.
  std::erase_if(inner.extensions, [](const Extension& e) { return e.type == kExtPadding; });
  // A one-byte body of 1 marks the hello as the inner one; OpenEch rejects a decrypted hello
  // without it.
  SetExtension(inner, kExtEch, std::string(1, '\x01'));
  inner.Marshal();

  ClientHello encoded = inner;
  // The session ID is left out of the sealed form because the outer hello carries the same one,
  // and OpenEch copies it back.
  encoded.session_id.clear();
  encoded.Marshal();
  // Drops the four-byte handshake header (type and length), as only the hello body is sealed.
  std::string body = encoded.raw.substr(4);
  std::size_t pad = server_name.size() < chosen->maximum_name_length ? chosen->maximum_name_length - server_name.size() : 0;
  // Rounds the total up to a multiple of 32. With a 200-byte body and 10 bytes of name padding,
  // (210 + 31) % 32 is 17, so 14 more bytes give 224; a total already at 224 gains none.
  pad += 31 - ((body.size() + pad + 31) % 32);
  body.append(pad, '\0');

  auto ctx = crypto::HpkeContext::SetupBaseS(suite.first, suite.second, chosen->public_key, EchInfo(chosen->raw));
  if (!ctx) return Fail(ctx.error());
  ClientHello outer = inner;
  // A fresh random replaces the inner one, which then travels only inside the sealed payload.
  outer.random = EchRandom(32);
  wire::Writer sni;
  const auto l = sni.Open(2);
  sni.U8(0).Vec(2, chosen->public_name);
  sni.Close(l);
  SetExtension(outer, kExtServerName, sni.Take());
  auto ech_body = [&](std::string_view payload) {
    wire::Writer w;
    w.U8(0).U16(suite.first).U16(suite.second).U8(chosen->config_id).Vec(2, ctx->Enc()).Vec(2, payload);
    return w.Take();
  };
  // The placeholder has the sealed size, body plus a 16-byte AEAD tag, so every length field in
  // the additional data already matches the final hello. Sealing must come after this marshal,
  // since the ciphertext depends on those bytes.
  SetExtension(outer, kExtEch, ech_body(std::string(body.size() + 16, '\0')));
  outer.Marshal();
  const std::string aad = outer.raw.substr(4);
  SetExtension(outer, kExtEch, ech_body(ctx->Seal(aad, body)));
  outer.Marshal();
  return EchOffer{std::move(inner), std::move(outer)};
}

// Keyed by the inner random, so a server that could not decrypt the inner hello cannot produce the
// value.
std::string EchAcceptConfirmation(const EVP_MD* md, std::string_view inner_random, std::string_view transcript_hash) {
  const std::string prk = HkdfExtract(md, "", inner_random);
  return ExpandLabel(md, prk, "ech accept confirmation", transcript_hash, 8);
}

Result<std::optional<std::string>> OpenEch(const ClientHello& outer, const std::vector<EchServerKey>& keys) {
  const Extension* ech = outer.Find(kExtEch);
  if (ech == nullptr || keys.empty()) return std::optional<std::string>();
  wire::Reader r(ech->body);
  // Type 0 is an outer offer; other types count as no offer rather than as an error.
  if (r.U8() != 0) return std::optional<std::string>();
  const auto kdf = r.U16(), aead = r.U16();
  const auto config_id = r.U8();
  const std::string enc(r.VecBytes(2));
  const std::string payload(r.VecBytes(2));
  if (!r.Ok() || !r.Empty()) return Fail(Error("tls: malformed ECH extension"));

  // The additional data: the outer hello with the payload zeroed.
  ClientHello zeroed = outer;
  {
    wire::Writer w;
    w.U8(0).U16(kdf).U16(aead).U8(config_id).Vec(2, enc).Vec(2, std::string(payload.size(), '\0'));
    zeroed.Find(kExtEch)->body = w.Take();
    zeroed.MarshalAsIs();
  }
  const std::string aad = zeroed.raw.substr(4);
  std::optional<std::string> plain;
  for (const auto& key : keys) {
    // The key's config is wrapped in a list so the list parser can read its ID. The ID is a single
    // byte and may be shared by several keys, so a failed open moves on to the next key.
    auto configs = ParseEchConfigList(MarshalEchConfigList({key.config}));
    if (!configs || configs->empty() || (*configs)[0].config_id != config_id) continue;
    auto ctx = crypto::HpkeContext::SetupBaseR(kdf, aead, enc, key.private_key, EchInfo(key.config));
    if (!ctx) continue;
    auto opened = ctx->Open(aad, payload);
    if (opened) {
      plain = std::move(*opened);
      break;
    }
  }
  // From here on decryption has succeeded, so malformed content is an error and no longer "no
  // offer".
  if (!plain) return std::optional<std::string>();

  // EncodedClientHelloInner: a hello body with an empty session ID, then
  // zero padding; compressed extensions come from the outer hello.
  wire::Reader b(*plain);
  ClientHello inner;
  inner.legacy_version = b.U16();
  inner.random.assign(b.Bytes(32));
  b.VecBytes(1);
  wire::Reader suites = b.Vec(2);
  while (suites.Ok() && !suites.Empty()) inner.suites.push_back(suites.U16());
  inner.compression.assign(b.VecBytes(1));
  wire::Reader exts = b.Vec(2);
  while (exts.Ok() && !exts.Empty()) {
    const auto type = exts.U16();
    const std::string_view body = exts.VecBytes(2);
    if (type != kExtEchOuterExtensions) {
      inner.extensions.push_back({type, std::string(body)});
      continue;
    }
    wire::Reader list(body);
    wire::Reader types = list.Vec(1);
    while (types.Ok() && !types.Empty()) {
      const auto t = types.U16();
      const Extension* from = outer.Find(t);
      // A reference must name an extension the outer hello has, and never ECH itself, whose outer
      // body would otherwise land in the inner hello.
      if (from == nullptr || t == kExtEch) return Fail(Error("tls: invalid ech_outer_extensions"));
      inner.extensions.push_back(*from);
    }
  }
  if (!b.Ok() || !exts.Ok()) return Fail(Error("tls: malformed inner ClientHello"));
  for (char c : b.Rest())
    if (c != '\0') return Fail(Error("tls: malformed inner ClientHello padding"));
  const Extension* marker = inner.Find(kExtEch);
  if (marker == nullptr || marker->body != std::string(1, '\x01')) return Fail(Error("tls: inner ClientHello without ECH marker"));
  inner.session_id = outer.session_id;
  inner.MarshalAsIs();
  return std::optional<std::string>(inner.raw);
}

}  // namespace zentra::component::tls::core
