/*
 * Reads the remote configuration strictly and writes it back. Small helpers fetch one key each and
 * throw a private error on the first problem; RemoteConfig::fromJson catches it and returns it as
 * an ordinary result, so the keys can be read in a straight line without a check after each. Keys
 * are read in a fixed order, which decides the error reported when several are wrong. The link
 * test stands apart and is not used while reading.
 */
#include "app/models/remote_config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace app::models {
namespace {

using Json = nlohmann::ordered_json;

// Thrown inside this unit to carry the error up to fromJson; the helpers that throw it must be
// called within its try block.
struct Bad {
  JsonError error;
};

// Treats a null like a missing key. The result refers into `o`, so it must not outlive that
// object.
const Json& required(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) throw Bad{{key, "required"}};
  return *it;
}

std::string text(const Json& o, const char* key) {
  const Json& v = required(o, key);
  if (!v.is_string()) throw Bad{{key, "expected a text"}};
  return v.get<std::string>();
}

std::int64_t integer(const Json& o, const char* key) {
  const Json& v = required(o, key);
  // A number written as 1.0 is a floating-point value to the parser and is refused, although it is
  // whole.
  if (!v.is_number_integer()) throw Bad{{key, "expected an integer"}};
  // Values above INT64_MAX are held as unsigned, and converting them to a signed integer would
  // change them: 9223372036854775808 would turn negative.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    throw Bad{{key, "integer out of range"}};
  return v.get<std::int64_t>();
}

std::vector<std::string> texts(const Json& v, const char* key) {
  if (!v.is_array()) throw Bad{{key, "expected a list"}};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The path names the failing item, for example "hosts[1]" for the second one.
    if (!v[i].is_string()) throw Bad{{std::string(key) + "[" + std::to_string(i) + "]", "expected a text"}};
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

}  // namespace

bool isWebLink(const std::string& link) {
  auto startsWith = [&](std::string_view prefix) {
    return link.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), link.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  return startsWith("http://") || startsWith("https://");
}

JsonResult<RemoteConfig> RemoteConfig::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected(JsonError{"", "expected an object"});
  try {
    (void)text(json, "Authentication");
    RemoteConfig c;
    c.hostSource = text(json, "host_source");
    c.customer = text(json, "Customer");
    c.crisp = text(json, "crisp");
    c.inviteLink = text(json, "InviteLink");
    c.updateUrl = text(json, "UpdateUrl");
    c.notice = integer(json, "notice");
    c.exchange = integer(json, "exchange");
    c.trafficDetails = integer(json, "TrafficDetails");
    c.onlineTicket = integer(json, "OnlineTicket");
    c.hosts = texts(required(json, "hosts"), "hosts");
    const Json& carousel = required(json, "Carousel");
    if (!carousel.is_array()) throw Bad{{"Carousel", "expected a list"}};
    for (std::size_t i = 0; i < carousel.size(); ++i) {
      const Json& item = carousel[i];
      if (!item.is_object()) throw Bad{{"Carousel[" + std::to_string(i) + "]", "expected an object"}};
      try {
        c.carousel.push_back({text(item, "Carouselimages"), text(item, "Carouseladdress")});
      } catch (Bad& b) {
        // The helper knows just its own key, so the index is added here, giving
        // "Carousel[0].Carouseladdress". Catching by reference and rethrowing with a bare throw
        // passes the changed error on to the outer handler.
        b.error.path = "Carousel[" + std::to_string(i) + "]." + b.error.path;
        throw;
      }
    }
    // Absent and null both leave the default empty list, but a value of another type still fails.
    if (auto it = json.find("campusHosts"); it != json.end() && !it->is_null()) c.campusHosts = texts(*it, "campusHosts");
    if (auto it = json.find("More"); it != json.end() && !it->is_null()) {
      if (!it->is_string()) throw Bad{{"More", "expected a text"}};
      c.more = it->get<std::string>();
    }
    return c;
  } catch (const Bad& b) {
    return std::unexpected(b.error);
  }
}

Json RemoteConfig::toJson() const {
  Json carouselList = Json::array();
  for (const auto& c : carousel) carouselList.push_back({{"Carouselimages", c.image}, {"Carouseladdress", c.address}});
  // The key is written although its value is not kept, because fromJson demands a text there;
  // without it the output could not be read back.
  return {{"Authentication", ""},
          {"host_source", hostSource},
          {"Customer", customer},
          {"crisp", crisp},
          {"InviteLink", inviteLink},
          {"UpdateUrl", updateUrl},
          {"notice", notice},
          {"exchange", exchange},
          {"TrafficDetails", trafficDetails},
          {"OnlineTicket", onlineTicket},
          {"hosts", hosts},
          {"Carousel", std::move(carouselList)},
          {"campusHosts", campusHosts},
          {"More", more}};
}

}  // namespace app::models
