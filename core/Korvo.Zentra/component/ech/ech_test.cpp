/*
 * Tests the ECH helpers with made-up keys built from the bottom up: U16 and Entry make the binary
 * block, Pem wraps it as text, and Fixed stands in for the source of a client's configuration
 * list. Coroutines run through IoLoop, while key loading works on a temporary directory tree that
 * is created and removed around each test. Several cases reuse one settings object to show that a
 * failed call leaves earlier values in place.
 */
#include "component/ech/ech.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "testing/io_loop.h"

namespace zentra::component::ech {
namespace {

// Big-endian: 258 becomes the bytes 01 02.
std::string U16(std::size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }

std::string Entry(const std::string& key, const std::string& config) { return U16(key.size()) + key + U16(config.size()) + config; }

// Base64 is wrapped at 64 characters a line. An empty body adds no lines, so the end marker
// directly follows the begin marker.
std::string Pem(const std::string& type, const std::string& body) {
  std::string b64 = common::base64::Encode(body, common::base64::Encoding::Std);
  std::string out = "-----BEGIN " + type + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

// Builds a source that gives the same answer on each call. When asked is given, the requested name
// is written through it, so that string must outlive the returned Config.
ConfigPtr Fixed(Result<std::string> answer, std::string* asked = nullptr) {
  auto c = std::make_shared<Config>();
  c->GetEncryptedClientHelloConfigList = [answer, asked](context::Context, std::string name) -> Task<Result<std::string>> {
    if (asked != nullptr) *asked = name;
    // The answer goes in as a parameter of the inner coroutine, which copies it into its own
    // frame, so the task does not depend on the captures of the outer lambda.
    return [](Result<std::string> a) -> Task<Result<std::string>> { co_return a; }(answer);
  };
  return c;
}

TEST(ClientHandle, StoresTheListAndRaisesSetVersions) {
  testing::IoLoop loop;
  tls::Config settings;
  settings.server_name = "secret.example";
  settings.min_version = 0x0303;
  std::string asked;
  auto r = loop.Run(ClientHandle(Fixed(std::string("LIST"), &asked), context::Context::Background(), settings));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(asked, "secret.example");
  EXPECT_EQ(settings.encrypted_client_hello_config_list, "LIST");
  EXPECT_EQ(settings.min_version, 0x0304);
  // An unset maximum stays zero; only versions that were set are raised.
  EXPECT_EQ(settings.max_version, 0);

  // Both limits lie below TLS 1.3 here, so the range collapses to that single version.
  tls::Config both;
  both.min_version = 0x0301;
  both.max_version = 0x0303;
  ASSERT_TRUE(loop.Run(ClientHandle(Fixed(std::string("L")), context::Context::Background(), both)));
  EXPECT_EQ(both.min_version, 0x0304);
  EXPECT_EQ(both.max_version, 0x0304);
}

TEST(ClientHandle, NoneAndFailures) {
  testing::IoLoop loop;
  tls::Config settings;
  settings.min_version = 0x0303;
  ASSERT_TRUE(loop.Run(ClientHandle(nullptr, context::Context::Background(), settings)));
  EXPECT_EQ(settings.min_version, 0x0303);
  EXPECT_TRUE(settings.encrypted_client_hello_config_list.empty());

  // The same settings go through a failing source; the minimum must still be 0x0303, which shows
  // that the versions are raised only after the list has arrived.
  auto r = loop.Run(ClientHandle(Fixed(Fail(Error("no ECH config found in DNS records"))),
                                 context::Context::Background(), settings));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "resolve ECH config error: no ECH config found in DNS records");
  EXPECT_EQ(settings.min_version, 0x0303);
  EXPECT_TRUE(settings.encrypted_client_hello_config_list.empty());
}

TEST(UnmarshalECHKeys, EntriesAndTruncations) {
  // The second entry has a configuration of length zero, which is valid and must not be taken for
  // the end of the data.
  auto two = UnmarshalECHKeys(Entry("k1", "config-one") + Entry("key2", ""));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].private_key, "k1");
  EXPECT_EQ((*two)[0].config, "config-one");
  EXPECT_EQ((*two)[1].private_key, "key2");
  EXPECT_FALSE((*two)[1].send_as_retry);
  // One stray byte cannot hold a length prefix, so it fails as the start of a third field, the
  // next private key.
  EXPECT_EQ(UnmarshalECHKeys(Entry("k", "c") + "x").error().Text(), "error parsing private key");
  // The configuration claims five bytes and only two follow.
  EXPECT_EQ(UnmarshalECHKeys(U16(1) + "k" + U16(5) + "ab").error().Text(), "error parsing config");
  EXPECT_EQ(UnmarshalECHKeys("").error().Text(), "empty ECH keys");
}

class LoadECHKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal.
    char t[] = "/tmp/zentra-ech-XXXXXX";
    root_ = ::mkdtemp(t);
    // The home directory sits one level down, which leaves the root itself as a place outside it
    // for the refused file.
    std::filesystem::create_directories(root_ + "/home");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(LoadECHKeyTest, PemTextAndFiles) {
  const constant::Path path(root_ + "/home", {}, false);
  const std::string pem = Pem("ECH KEYS", Entry("private", "config"));
  tls::Config settings;
  ASSERT_TRUE(LoadECHKey("", settings, path));
  EXPECT_TRUE(settings.encrypted_client_hello_keys.empty());

  ASSERT_TRUE(LoadECHKey("leading lines are skipped\n" + pem, settings, path));
  ASSERT_EQ(settings.encrypted_client_hello_keys.size(), 1u);
  EXPECT_EQ(settings.encrypted_client_hello_keys[0].private_key, "private");
  EXPECT_EQ(settings.encrypted_client_hello_keys[0].config, "config");

  // A relative file name below the home directory; it replaces the list.
  std::ofstream(root_ + "/home/ech.pem") << Pem("ECH KEYS", Entry("a", "1") + Entry("b", "2"));
  // The temporary stream was destroyed, and so flushed and closed, at the end of the statement
  // above; the load reads the complete file.
  ASSERT_TRUE(LoadECHKey("ech.pem", settings, path));
  EXPECT_EQ(settings.encrypted_client_hello_keys.size(), 2u);

  // A file outside the allowed directories.
  std::ofstream(root_ + "/outside.pem") << pem;
  // The name fails as PEM first and then as a path, so the message carries both reasons. The two
  // keys loaded before must survive.
  auto outside = LoadECHKey(root_ + "/outside.pem", settings, path);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(), "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: " +
                                        path.ErrNotSafePath(root_ + "/outside.pem").Text());
  EXPECT_EQ(settings.encrypted_client_hello_keys.size(), 2u);
}

TEST_F(LoadECHKeyTest, RefusedBlocks) {
  const constant::Path path(root_ + "/home", {}, false);
  tls::Config settings;
  const std::string good = Pem("ECH KEYS", Entry("private", "config"));
  struct Case {
    std::string text;
    std::string format_error;
  };
  // In order: a second block after the first, a wrong type, a stray byte inside the block, an
  // empty block, and a blank line after the end. Leading junk is allowed, so the last case is
  // refused for its extra newline alone.
  const Case cases[] = {
      {good + good, "invalid ECH keys pem"},
      {Pem("PRIVATE KEY", Entry("private", "config")), "invalid ECH keys pem"},
      {Pem("ECH KEYS", Entry("k", "c") + "x"), "parse ECH keys: error parsing private key"},
      {Pem("ECH KEYS", ""), "parse ECH keys: empty ECH keys"},
      {"junk before\n" + good + "\n", "invalid ECH keys pem"},
  };
  for (const auto& tc : cases) {
    auto r = LoadECHKey(tc.text, settings, path);
    ASSERT_FALSE(r);
    // Each text is also tried as a file name, and that part of the message varies, so only the
    // beginning is compared.
    EXPECT_TRUE(r.error().Text().starts_with("parse ECH keys failed, maybe format error:" + tc.format_error +
                                             ", or path error: "))
        << r.error().Text();
  }
  EXPECT_TRUE(settings.encrypted_client_hello_keys.empty());
}

}  // namespace
}  // namespace zentra::component::ech
