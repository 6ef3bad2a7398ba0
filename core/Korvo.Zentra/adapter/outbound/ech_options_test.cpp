// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.h"
#include "common/base64/base64.h"
#include "component/resolver/resolver.h"
#include "testing/io_loop.h"

namespace zentra::adapter::outbound {
namespace {

namespace resolver = component::resolver;

// Answers HTTPS-record look-ups of one name.
class EchRecords : public resolver::Resolver {
 public:
  // The address look-ups are stubs; only `ResolveECH` matters to these tests.
  Task<Result<resolver::Addrs>> LookupIP(const context::Context&, std::string) override { co_return resolver::Addrs{}; }
  Task<Result<resolver::Addrs>> LookupIPv4(const context::Context&, std::string) override {
    co_return resolver::Addrs{};
  }
  Task<Result<resolver::Addrs>> LookupIPv6(const context::Context&, std::string) override {
    co_return resolver::Addrs{};
  }
  Task<Result<std::vector<std::uint8_t>>> ResolveECH(const context::Context&, std::string host) override {
    // This text is compared word for word below, both alone and behind a prefix.
    if (host != "has.example") co_return Fail(Error("no ECH config found in DNS records"));
    co_return std::vector<std::uint8_t>{1, 2, 3};
  }
};

// Folds a failure into the returned string, so one comparison covers success and error alike.
std::string ListFor(const component::ech::Config& c, std::string name, testing::IoLoop& loop) {
  auto r = loop.Run(c.GetEncryptedClientHelloConfigList(context::Context::Background(), std::move(name)));
  return r ? *r : "error: " + r.error().Text();
}

TEST(ECHOptions, Parse) {
  testing::IoLoop loop;
  // Not enabled: no configuration, the text is not looked at.
  auto off = ECHOptions{false, "not base64!"}.Parse();
  // The outer check is for an error, the inner one for the value: disabled options succeed with a
  // null pointer.
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);

  auto bad = ECHOptions{true, "not base64!"}.Parse();
  ASSERT_FALSE(bad);
  // The letters of "not" at offsets 0 to 2 are valid base64; the space at offset 3 is the first
  // illegal byte.
  EXPECT_EQ(bad.error().Text(), "base64 decode ech config string failed: illegal base64 data at input byte 3");

  // A fixed list serves every server name.
  auto fixed = ECHOptions{true, common::base64::Encode("LIST", common::base64::Encoding::Std)}.Parse();
  ASSERT_TRUE(fixed);
  ASSERT_NE(*fixed, nullptr);
  EXPECT_EQ(ListFor(**fixed, "a.example", loop), "LIST");
  EXPECT_EQ(ListFor(**fixed, "b.example", loop), "LIST");

  // No list: the server's HTTPS record through the proxy-server resolver.
  resolver::ProxyServerResolverSlot.Store(std::make_shared<EchRecords>());
  // Parsing looks nothing up. The slot is read when the list is asked for, so the same
  // configuration can succeed for one name and fail for another.
  auto lookup = ECHOptions{true, ""}.Parse();
  ASSERT_TRUE(lookup);
  ASSERT_NE(*lookup, nullptr);
  // The list is raw bytes, so the expected string is given with its length.
  EXPECT_EQ(ListFor(**lookup, "has.example", loop), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(ListFor(**lookup, "none.example", loop), "error: no ECH config found in DNS records");
  component::tls::Config settings;
  settings.server_name = "none.example";
  // The failed look-up also has to surface through the client handling, with its own prefix before
  // the resolver's text.
  auto handled = loop.Run(component::ech::ClientHandle(*lookup, context::Context::Background(), settings));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().Text(), "resolve ECH config error: no ECH config found in DNS records");
  // The slot is shared by the process, so it is emptied for the tests that follow.
  resolver::ProxyServerResolverSlot.Store(nullptr);
}

}  // namespace
}  // namespace zentra::adapter::outbound
