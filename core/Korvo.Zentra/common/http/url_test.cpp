#include "common/http/url.h"

#include <gtest/gtest.h>

namespace zentra::common::http {
namespace {

TEST(Url, Parse) {
  struct Case {
    std::string text, err, host = {}, port = {}, target = {}, authority = {}, host_port = {};
  };
  for (const auto& c : {
           Case{"http://example.com:8080/x", "", "example.com", "8080", "/x", "example.com:8080", "example.com:8080"},
           Case{"HTTPS://[::1]/generate_204", "", "::1", "", "/generate_204", "[::1]", "[::1]:443"},
           Case{"http://127.0.0.1", "", "127.0.0.1", "", "/", "127.0.0.1", "127.0.0.1:80"},
           Case{"http://u:p@h.test:80?q=a|b#frag", "", "h.test", "80", "/?q=a|b", "h.test", "h.test:80"},
           Case{"http://h.test/a b{c}", "", "h.test", "", "/a b{c}", "h.test", "h.test:80"},
           Case{"example.com/x", "parse \"example.com/x\": missing protocol scheme"},
           Case{"://x", "parse \"://x\": missing protocol scheme"},
           Case{"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
           Case{"http://h:99999/", "parse \"http://h:99999/\": invalid port"},
           Case{"http://h:1x/", "parse \"http://h:1x/\": invalid port"},
           Case{"http://h<t>/", "parse \"http://h<t>/\": invalid host"},
           Case{"http://u:secret@h:1x/p", "parse \"http://h:1x/p\": invalid port"},
       }) {
    auto u = ParseUrl(c.text);
    if (!c.err.empty()) {
      EXPECT_EQ(u ? "" : u.error().Text(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(u) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->Target(), c.target) << c.text;
    EXPECT_EQ(u->Authority(), c.authority) << c.text;
    EXPECT_EQ(u->HostPort(), c.host_port) << c.text;
  }
}

TEST(Url, RedactedShowsNoSecrets) {
  auto u = ParseUrl("https://user:secret@sub.test:8443/path/token?key=secret#x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password, "secret");
  EXPECT_EQ(u->Redacted(), "https://sub.test:8443");
  EXPECT_EQ(u->String(), "https://user:secret@sub.test:8443/path/token?key=secret#x");
  EXPECT_EQ(DefaultPort("wss"), "443");
  EXPECT_EQ(DefaultPort("ftp"), "");
}

TEST(Url, WithoutUserinfo) {
  struct Case {
    std::string text, want;
  };
  for (const auto& c : {
           Case{"https://user:secret@dns\texample/q", "https://dns\texample/q"},
           Case{"vless://uuid@h.test:443?a=b@c#name@x", "vless://h.test:443?a=b@c#name@x"},
           Case{"ss://a@b@h.test", "ss://h.test"},
           Case{"tls://h.test/p@q", "tls://h.test/p@q"},
           Case{"user@h.test", "user@h.test"},
       })
    EXPECT_EQ(WithoutUserinfo(c.text), c.want) << c.text;
}

TEST(Url, ResolveReference) {
  auto base = ParseUrl("http://u:p@h.test:8080/a/b?q=1");
  ASSERT_TRUE(base);
  struct Case {
    std::string ref, want;
  };
  for (const auto& c : {Case{"c", "http://u:p@h.test:8080/a/c"}, Case{"/x?y=2", "http://u:p@h.test:8080/x?y=2"},
                        Case{"../z", "http://u:p@h.test:8080/z"}, Case{"//o.test/p", "http://o.test/p"},
                        Case{"https://o.test:9/", "https://o.test:9/"}}) {
    auto r = ResolveReference(*base, c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
  EXPECT_EQ(ResolveReference(*base, "http://[::1").error().Text(), "failed to parse Location header");
}

TEST(Url, Unescape) {
  EXPECT_EQ(Unescape("al%40ice"), "al@ice");
  EXPECT_EQ(Unescape("plain"), "plain");
  EXPECT_EQ(Unescape("bad%4"), "bad%4");
}

}  // namespace
}  // namespace zentra::common::http
