#include "app/models/remote_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace app::models {
namespace {

using Json = nlohmann::ordered_json;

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
  auto again = RemoteConfig::fromJson(c->toJson());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
}

TEST(RemoteConfigTest, OptionalKeysDefaultAndRequiredOnesFail) {
  Json j = sample();
  j.erase("campusHosts");
  j["More"] = nullptr;
  auto c = RemoteConfig::fromJson(j);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->campusHosts.empty());
  EXPECT_EQ(c->more, "");

  const std::vector<std::pair<const char*, const char*>> bad = {
      {"Authentication", "null"}, {"notice", "\"1\""},   {"notice", "1.0"},
      {"exchange", "null"},       {"hosts", "[\"a\", 1]"}, {"hosts", "\"a\""},
      {"Carousel", "[{\"Carouselimages\": \"x\"}]"},  {"Carousel", "[\"x\"]"},
      {"crisp", "3"},             {"campusHosts", "\"x\""}, {"More", "1"},
  };
  for (const auto& [key, text] : bad) {
    const Json value = Json::parse(text);
    Json b = sample();
    if (value.is_null()) b.erase(key);
    else b[key] = value;
    EXPECT_FALSE(RemoteConfig::fromJson(b)) << key << " = " << value.dump();
  }
  EXPECT_FALSE(RemoteConfig::fromJson(Json::array()));
}

TEST(RemoteConfigTest, OnlyWebLinksAreKeptForWhatTheAppOpens) {
  Json j = sample();
  j["host_source"] = "javascript:alert(1)";
  j["Customer"] = "HTTPS://group.example.test";
  j["UpdateUrl"] = "file:///etc/passwd";
  j["More"] = "smb://share";
  j["Carousel"] = {{{"Carouselimages", "data:image/png;base64,AA"}, {"Carouseladdress", "tg://join"}}};
  auto c = RemoteConfig::fromJson(j);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hostSource, "");
  EXPECT_EQ(c->customer, "HTTPS://group.example.test");
  EXPECT_EQ(c->updateUrl, "");
  EXPECT_EQ(c->more, "");
  EXPECT_EQ(c->carousel, (std::vector<Carousel>{{"", ""}}));
}

}  // namespace
}  // namespace app::models
