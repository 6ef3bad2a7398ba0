/*
 * Checks that the remote configuration reader takes a complete document, refuses malformed ones
 * and leaves link texts untouched. The tests start from one valid sample and change single keys,
 * so a failure points at the key that was changed.
 */
#include "app/models/remote_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace app::models {
namespace {

using Json = nlohmann::ordered_json;

// Built afresh on each call, so a test may alter its copy freely. It holds the optional keys as
// well, which lets the tests remove them or give them a wrong type.
Json sample() {
  return Json::parse(R"({
    "Authentication": "v1", "host_source": "https://www.example.test", "Customer": "https://group.example.test",
    "crisp": "chatwoot://chat.example.test/tok", "InviteLink": "https://www.example.test/#/register?code=",
    "UpdateUrl": "https://files.example.test/update.json", "notice": 1, "exchange": 2, "TrafficDetails": 0,
    "OnlineTicket": 1, "hosts": ["https://a.example.test", "https://b.example.test/api/v1/"],
    "Carousel": [{"Carouselimages": "https://img.example.test/1.png", "Carouseladdress": ""}],
    "campusHosts": ["10.0.0.1 campus.example.test"], "More": "https://files.example.test/more.json"})");
}

TEST(RemoteConfigTest, ReadsEveryKey) {
  auto c = RemoteConfig::fromJson(sample());
  ASSERT_TRUE(c) << c.error().toString();
  EXPECT_EQ(c->crisp, "chatwoot://chat.example.test/tok");
  EXPECT_EQ(c->exchange, 2);
  EXPECT_EQ(c->trafficDetails, 0);
  EXPECT_EQ(c->hosts.size(), 2u);
  EXPECT_EQ(c->carousel, (std::vector<Carousel>{{"https://img.example.test/1.png", ""}}));
  EXPECT_EQ(c->campusHosts, std::vector<std::string>{"10.0.0.1 campus.example.test"});
  EXPECT_EQ(c->more, "https://files.example.test/more.json");
  // The round trip compares the stored members. The "Authentication" text is not among them, so
  // its loss does not make the two differ.
  auto again = RemoteConfig::fromJson(c->toJson());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
}

TEST(RemoteConfigTest, OptionalKeysDefaultAndRequiredOnesFail) {
  Json j = sample();
  // The two optional keys are dropped in different ways, one removed and one set to null, and both
  // must end up at the default.
  j.erase("campusHosts");
  j["More"] = nullptr;
  auto c = RemoteConfig::fromJson(j);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->campusHosts.empty());
  EXPECT_EQ(c->more, "");

  // Each pair replaces one key of a valid document. A quoted "1" and 1.0 are both refused for an
  // integer key, a single wrong item fails the whole "hosts" list, and a banner entry lacking its
  // address fails too. Optional keys are strict about type once they are present.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"Authentication", "null"}, {"notice", "\"1\""},   {"notice", "1.0"},
      {"exchange", "null"},       {"hosts", "[\"a\", 1]"}, {"hosts", "\"a\""},
      {"Carousel", "[{\"Carouselimages\": \"x\"}]"},  {"Carousel", "[\"x\"]"},
      {"crisp", "3"},             {"campusHosts", "\"x\""}, {"More", "1"},
  };
  for (const auto& [key, text] : bad) {
    const Json value = Json::parse(text);
    Json b = sample();
    // Null in the table stands for removing the key, so these rows test a missing key and not an
    // explicit null.
    if (value.is_null()) b.erase(key);
    else b[key] = value;
    EXPECT_FALSE(RemoteConfig::fromJson(b)) << key << " = " << value.dump();
  }
  EXPECT_FALSE(RemoteConfig::fromJson(Json::array()));
}

// The links are kept as the service wrote them, web or not: what may be
// opened or fetched is decided where that happens, so that each entry shows
// by its own rule (not empty).
TEST(RemoteConfigTest, LinksAreKeptAsGiven) {
  // The member pointer lets one loop check different fields: the value goes in under its JSON key
  // and is read back through `field`.
  struct Case {
    const char* key;
    const char* value;
    std::string RemoteConfig::*field;
  };
  // The values include other schemes, a bare host name, capital letters, surrounding spaces and an
  // empty text; each must read and come back character for character.
  const Case cases[] = {
      {"host_source", "https://www.example.test", &RemoteConfig::hostSource},
      {"host_source", "www.example.org", &RemoteConfig::hostSource},
      {"host_source", "javascript:alert(1)", &RemoteConfig::hostSource},
      {"Customer", "tg://join/x", &RemoteConfig::customer},
      {"Customer", "HTTPS://group.example.test", &RemoteConfig::customer},
      {"Customer", "", &RemoteConfig::customer},
      {"UpdateUrl", "file:///etc/passwd", &RemoteConfig::updateUrl},
      {"More", "ftp://x", &RemoteConfig::more},
      {"More", " https://files.example.test/more.json ", &RemoteConfig::more},
  };
  for (const Case& c : cases) {
    Json j = sample();
    j[c.key] = c.value;
    auto read = RemoteConfig::fromJson(j);
    ASSERT_TRUE(read) << c.key << " = " << c.value;
    EXPECT_EQ((*read).*c.field, c.value) << c.key;
  }
  Json j = sample();
  // The inner braces of key and value pairs become objects, and the outer braces an array of the
  // two, the shape the reader expects for "Carousel".
  j["Carousel"] = {{{"Carouselimages", "data:image/png;base64,AA"}, {"Carouseladdress", "tg://join"}},
                   {{"Carouselimages", "img.example.test/2.png"}, {"Carouseladdress", "www.example.org"}}};
  auto c = RemoteConfig::fromJson(j);
  ASSERT_TRUE(c);
  // Banner entries follow the same rule as the single links, and their order is kept.
  EXPECT_EQ(c->carousel, (std::vector<Carousel>{{"data:image/png;base64,AA", "tg://join"},
                                                {"img.example.test/2.png", "www.example.org"}}));
}

}  // namespace
}  // namespace app::models
