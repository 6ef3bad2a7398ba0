// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/ssr.h"

#include <gtest/gtest.h>

#include "adapter/outbound/ssr_testing.h"
#include "adapter/outbound/v2ray_testing.h"
#include "common/structure/structure.h"
#include "common/value/value.h"

namespace zentra::adapter::outbound {
namespace {

namespace sstest = transport::shadowsocks::sstest;
using sstest::Bytes;

// Takes an entry along the path from YAML text through the field table to NewShadowSocksR. The
// text must hold a map at its top level; parse and decode errors come back in the same form as
// construction errors.
Result<std::shared_ptr<ShadowSocksR>> SsrFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  ShadowSocksROption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewShadowSocksR(o);
}

TEST(ShadowSocksR, EntryChecks) {
  const std::string head = "{name: r, server: 127.0.0.1, port: 443, password: pw, ";
  struct Case {
    std::string rest, err;
  };
  // Each rest completes the map that head leaves open, closing brace included.
  const Case cases[] = {
      {"cipher: none, obfs: plain, protocol: origin}", ""},
      {"cipher: rc4-md5, obfs: tls1.2_ticket_fastauth, protocol: auth_chain_b}", ""},
      {"cipher: NONE, obfs: plain, protocol: origin}", "ssr 127.0.0.1:443 cipher: NONE initialize error: cipher not supported"},
      {"cipher: aes-256-gcm, obfs: plain, protocol: origin}", "aes-256-gcm is not none or a supported stream cipher in ssr"},
      {"cipher: aes-128-cfb, obfs: tls1.3, protocol: origin}",
       "ssr 127.0.0.1:443 initialize obfs error: Obfs tls1.3 not supported"},
      {"cipher: aes-128-cfb, obfs: plain, protocol: Origin}",
       "ssr 127.0.0.1:443 initialize protocol error: protocol Origin not supported"},
  };
  for (const auto& c : cases) {
    auto a = SsrFromYAML(head + c.rest);
    // A single comparison covers both outcomes, since a successful build counts as the empty text;
    // a bad entry that is accepted therefore fails too.
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.rest;
  }
}

// param is either empty or "id:key", the form that ServerUserOf splits at the colon.
struct SsrCase {
  std::string cipher, obfs, protocol, param;
};

// The password has to equal the one the tests give to SsrServer, because both ends derive their
// keys from it.
ShadowSocksROption SsrOptionFor(const SsrCase& c, std::uint16_t port) {
  ShadowSocksROption o;
  o.Name = "ssr1";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "ssr-password";
  o.Cipher = c.cipher;
  o.Obfs = c.obfs;
  o.Protocol = c.protocol;
  o.ProtocolParam = c.param;
  o.UDP = true;
  return o;
}

// Every obfuscation and every protocol at least once, over several ciphers.
const SsrCase kSsrCases[] = {
    {"aes-256-cfb", "plain", "origin", ""},
    {"chacha20-ietf", "http_simple", "auth_sha1_v4", ""},
    {"rc4-md5", "http_post", "auth_aes128_md5", ""},
    {"aes-128-ctr", "random_head", "auth_aes128_sha1", "1234:user-key"},
    {"none", "tls1.2_ticket_auth", "auth_chain_a", ""},
    {"aes-192-cfb", "tls1.2_ticket_fastauth", "auth_chain_b", ""},
    {"xchacha20", "plain", "auth_chain_b", "77:another-key"},
    {"chacha20", "http_simple", "auth_chain_a", "5:k"},
};

// Each case runs one large echo and then three writes of different sizes, against a fresh server
// configured with the same names.
TEST(ShadowSocksR, StreamsThroughTestServer) {
  for (const auto& c : kSsrCases) {
    const std::string what = c.cipher + " " + c.obfs + " " + c.protocol;
    ssrtest::SsrServer server({c.cipher, "ssr-password", c.obfs, c.protocol, c.param});
    auto a = NewShadowSocksR(SsrOptionFor(c, server.Port()));
    // An assertion rather than an expectation, because the adapter is dereferenced below.
    ASSERT_TRUE(a) << a.error().Text();
    // The first write (the address) meets the obfuscation's handshake; a
    // large payload crosses many chunks and records.
    const Bytes payload = sstest::Payload(150000, 9);
    std::string err;
    // The server packs at most 1000 bytes into a chunk, so for protocols other than origin the
    // 150000 bytes come back in at least 150 chunks.
    const auto back = v2test::EchoThrough(**a, payload, &err);
    EXPECT_EQ(err, "") << what;
    EXPECT_TRUE(back == payload) << what << ": got " << back.size();
    const std::vector<Bytes> several{sstest::Payload(10, 1), sstest::Payload(5000, 2), sstest::Payload(70000, 3)};
    const auto each = v2test::EchoEachThrough(**a, several);
    for (std::size_t i = 0; i < several.size(); ++i) EXPECT_TRUE(each[i] == several[i]) << what << " " << i;
    // front() is evaluated only when the expectation fails, and then the list has an entry.
    EXPECT_TRUE(server.Failures().empty()) << what << ": " << server.Failures().front();
  }
}

TEST(ShadowSocksR, DatagramsThroughTestServer) {
  const SsrCase cases[] = {
      {"aes-256-cfb", "plain", "origin", ""},
      {"rc4-md5", "http_simple", "auth_aes128_md5", "9:k"},
      {"aes-128-ctr", "plain", "auth_aes128_sha1", ""},
      {"chacha20-ietf", "tls1.2_ticket_auth", "auth_chain_a", ""},
      {"none", "plain", "auth_chain_b", "3:x"},
  };
  for (const auto& c : cases) {
    const std::string what = c.cipher + " " + c.protocol;
    ssrtest::SsrServer server({c.cipher, "ssr-password", c.obfs, c.protocol, c.param});
    auto a = NewShadowSocksR(SsrOptionFor(c, server.Port()));
    ASSERT_TRUE(a);
    const std::vector<Bytes> sent{sstest::Payload(1, 1), sstest::Payload(1200, 2), sstest::Payload(100, 3)};
    const auto back = v2test::DatagramsThrough(**a, sent);
    // The count has to match before the loop indexes back by the positions in sent.
    ASSERT_EQ(back.size(), sent.size()) << what;
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(back[i] == sent[i]) << what << " " << i;
    EXPECT_TRUE(server.Failures().empty()) << what;
  }
}

}  // namespace
}  // namespace zentra::adapter::outbound
