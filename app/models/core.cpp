/*
 * Maps the records declared in core.h to and from the engine's JSON through one field table per
 * record, and adds the few hand-written rules that tables cannot express. A table's entries give
 * the JSON key, the name used in text form, the member and whether the key is required, and their
 * order is the order of output. The record macros near the end bind each table to its type, except
 * for Log, which has one table for reading and another for writing. The remaining functions work
 * on records already read: turning a reply into a result, choosing a group's shown member and
 * ordering delays.
 */
#include "app/models/core.h"

#include <fmt/format.h>

#include "app/common/base/time_ago.h"
#include "app/models/json_codec.h"

namespace app::models {
namespace {

using codec::field;
using codec::Json;
using codec::required;

// The code compares as a JSON number: 0 and 0.0 alike; a text never matches.
enums::ResultType readCode(const Json& j) {
  for (const enums::ResultType t : {enums::ResultType::success, enums::ResultType::error}) {
    if (j.is_number() && j == Json(enums::resultTypeCode(t))) return t;
  }
  // Must not return, because no value follows it. The dump keeps JSON quoting, so the message
  // tells a text "0" from a number.
  codec::fail(enums::unsupportedValueMessage(j.dump(), "0, -1"));
}
Json writeCode(const enums::ResultType& t) { return enums::resultTypeCode(t); }

// The object check matters because find on a text or an array gives end(), so without it such a
// value would read as a subscription of four zeros.
std::optional<SubscriptionInfo> readCoreSubscription(const Json& j) {
  if (!j.is_object()) codec::failType("an object", j);
  return subscriptionInfoFormCore(j);
}

// Entry order here is the key order on the wire: method, data, id.
const auto kAction = codec::table<Action>("Action", required("method", &Action::method), field("data", &Action::data),
                                          field("id", &Action::id));

// The code is spelled out as a Field because it needs its own reader and writer: it travels as a
// number such as -1. The false marks it as not required, so a reply without a code keeps the
// member's default, success.
const auto kActionResult = codec::table<ActionResult>(
    "ActionResult", required("method", &ActionResult::method), field("data", &ActionResult::data),
    field("id", &ActionResult::id),
    codec::Field<ActionResult, enums::ResultType>{"code", "code", &ActionResult::code, false, &readCode, &writeCode});

const auto kCoreEvent =
    codec::table<CoreEvent>("CoreEvent", required("type", &CoreEvent::type), field("data", &CoreEvent::data));

// With two names, the first is the JSON key and the second appears in toString.
const auto kInitParams = codec::table<InitParams>("InitParams", field("home-dir", "homeDir", &InitParams::homeDir),
                                                  field("version", &InitParams::version));

const auto kSetupParams =
    codec::table<SetupParams>("SetupParams", field("selected-map", "selectedMap", &SetupParams::selectedMap),
                              field("test-url", "testUrl", &SetupParams::testUrl));

const auto kChangeProxyParams = codec::table<ChangeProxyParams>(
    "ChangeProxyParams", field("group-name", "groupName", &ChangeProxyParams::groupName),
    field("proxy-name", "proxyName", &ChangeProxyParams::proxyName));

const auto kUpdateParams = codec::table<UpdateParams>(
    "UpdateParams", field("tun", &UpdateParams::tun), field("mixed-port", "mixedPort", &UpdateParams::mixedPort),
    field("allow-lan", "allowLan", &UpdateParams::allowLan),
    field("find-process-mode", "findProcessMode", &UpdateParams::findProcessMode),
    field("mode", &UpdateParams::mode), field("log-level", "logLevel", &UpdateParams::logLevel),
    field("ipv6", &UpdateParams::ipv6), field("tcp-concurrent", "tcpConcurrent", &UpdateParams::tcpConcurrent),
    field("external-controller", "externalController", &UpdateParams::externalController),
    field("unified-delay", "unifiedDelay", &UpdateParams::unifiedDelay));

const auto kUpdateGeoDataParams = codec::table<UpdateGeoDataParams>(
    "UpdateGeoDataParams", field("geo-type", "geoType", &UpdateGeoDataParams::geoType),
    field("geo-name", "geoName", &UpdateGeoDataParams::geoName));

const auto kProxy = codec::table<Proxy>("Proxy", required("name", &Proxy::name), required("type", &Proxy::type),
                                        field("now", &Proxy::now));

// The key here is "testUrl", while SetupParams uses "test-url"; the spellings are separate parts
// of the wire format and must not be unified.
const auto kGroup = codec::table<Group>("Group", required("type", &Group::type), field("all", &Group::all),
                                        field("now", &Group::now), field("hidden", &Group::hidden),
                                        field("testUrl", &Group::testUrl), field("icon", &Group::icon),
                                        required("name", &Group::name));

// Nothing is required, so a missing key leaves the member's default, such as uid 0.
const auto kMetadata = codec::table<Metadata>(
    "Metadata", field("uid", &Metadata::uid), field("network", &Metadata::network),
    field("sourceIP", &Metadata::sourceIP), field("sourcePort", &Metadata::sourcePort),
    field("destinationIP", &Metadata::destinationIP), field("destinationPort", &Metadata::destinationPort),
    field("host", &Metadata::host), field("dnsMode", &Metadata::dnsMode), field("process", &Metadata::process),
    field("processPath", &Metadata::processPath), field("remoteDestination", &Metadata::remoteDestination),
    field("sourceGeoIP", &Metadata::sourceGeoIP), field("destinationGeoIP", &Metadata::destinationGeoIP),
    field("destinationIPASN", &Metadata::destinationIPASN), field("sourceIPASN", &Metadata::sourceIPASN),
    field("specialRules", &Metadata::specialRules), field("specialProxy", &Metadata::specialProxy));

// A required text may still be empty: a rulePayload of "" is accepted, a missing one is not.
const auto kTrackerInfo = codec::table<TrackerInfo>(
    "TrackerInfo", required("id", &TrackerInfo::id), field("upload", &TrackerInfo::upload),
    field("download", &TrackerInfo::download), required("start", &TrackerInfo::start),
    required("metadata", &TrackerInfo::metadata), required("chains", &TrackerInfo::chains),
    required("rule", &TrackerInfo::rule), required("rulePayload", &TrackerInfo::rulePayload),
    field("downloadSpeed", &TrackerInfo::downloadSpeed), field("uploadSpeed", &TrackerInfo::uploadSpeed));

// The log line's stamp is never read, so reading uses the first two fields only.
const auto kLogRead =
    codec::table<Log>("Log", field("LogLevel", "logLevel", &Log::logLevel), field("Payload", "payload", &Log::payload));
// Holds the stamp as well, so it shows in the JSON, the text and the hash.
const auto kLog = codec::table<Log>("Log", field("LogLevel", "logLevel", &Log::logLevel),
                                    field("Payload", "payload", &Log::payload), field("dateTime", &Log::dateTime));

const auto kTraffic = codec::table<Traffic>("Traffic", field("up", &Traffic::up), field("down", &Traffic::down));

// The subscription has a reader of its own but no writer, so it is read from capitalised keys and
// written with the lower-case keys of SubscriptionInfo.
const auto kExternalProvider = codec::table<ExternalProvider>(
    "ExternalProvider", required("name", &ExternalProvider::name), required("type", &ExternalProvider::type),
    field("path", &ExternalProvider::path), required("count", &ExternalProvider::count),
    codec::Field<ExternalProvider, std::optional<SubscriptionInfo>>{
        "subscription-info", "subscriptionInfo", &ExternalProvider::subscriptionInfo, false, &readCoreSubscription},
    field("isUpdating", &ExternalProvider::isUpdating),
    codec::Field<ExternalProvider, std::string>{"vehicle-type", "vehicleType", &ExternalProvider::vehicleType, true},
    codec::Field<ExternalProvider, common::DateTime>{"update-at", "updateAt", &ExternalProvider::updateAt, true});

const auto kDelay = codec::table<Delay>("Delay", required("name", &Delay::name), required("url", &Delay::url),
                                        field("value", &Delay::value));

}  // namespace

// Log is absent from this list because its fromJson must add a stamp and use a second table.
APP_MODELS_DEFINE_RECORD(Action, kAction)
APP_MODELS_DEFINE_RECORD(ActionResult, kActionResult)
APP_MODELS_DEFINE_RECORD(CoreEvent, kCoreEvent)
APP_MODELS_DEFINE_RECORD(InitParams, kInitParams)
APP_MODELS_DEFINE_RECORD(SetupParams, kSetupParams)
APP_MODELS_DEFINE_RECORD(ChangeProxyParams, kChangeProxyParams)
APP_MODELS_DEFINE_RECORD(UpdateParams, kUpdateParams)
APP_MODELS_DEFINE_RECORD(UpdateGeoDataParams, kUpdateGeoDataParams)
APP_MODELS_DEFINE_RECORD(Proxy, kProxy)
APP_MODELS_DEFINE_RECORD(Group, kGroup)
APP_MODELS_DEFINE_RECORD(Metadata, kMetadata)
APP_MODELS_DEFINE_RECORD(TrackerInfo, kTrackerInfo)
APP_MODELS_DEFINE_RECORD(Traffic, kTraffic)
APP_MODELS_DEFINE_RECORD(ExternalProvider, kExternalProvider)
APP_MODELS_DEFINE_RECORD(Delay, kDelay)

JsonResult<Log> Log::fromJson(const nlohmann::ordered_json& json) {
  return codec::tryRead<Log>([&] {
    Log log = codec::readRecord<Log>(json, kLogRead);
    // Set after the record is read, so no input can supply the stamp.
    log.dateTime = common::showFull(common::DateTime::now());
    return log;
  });
}
nlohmann::ordered_json Log::toJson() const { return codec::writeRecord(*this, kLog); }
std::size_t Log::hash() const { return codec::hashRecord(*this, kLog); }
std::string Log::toString() const { return codec::textRecord(*this, kLog); }

Log Log::app(std::string payload) {
  // Members are filled by position. Payload and dateTime are both texts, so swapping their
  // declarations would still compile and would swap their contents.
  return Log{enums::LogLevel::info, std::move(payload), common::showFull(common::DateTime::now())};
}

Result<common::JsonValue> ActionResult::toResult() const {
  if (code == enums::ResultType::success) return Result<common::JsonValue>::success(data);
  const auto& v = data.value();
  // A text is taken without its JSON quotes, so "no such file" becomes the bare words; an object
  // such as {"a":1} becomes its compact JSON.
  return Result<common::JsonValue>::error(v.is_string() ? v.get<std::string>() : v.is_null() ? "null" : v.dump());
}

// For a computed group the engine's own choice wins, and the proposal fills in when that is unset
// or empty. For other groups the proposal wins: with now "B" and proposed "A", a URLTest group
// gives "B" and a Selector gives "A".
std::string Group::getCurrentSelectedName(const std::string& proposed) const {
  if (enums::isComputedSelected(type)) return now && !now->empty() ? *now : proposed;
  if (!proposed.empty()) return proposed;
  return now.value_or("");
}

// The pointer refers into the caller's vector and is valid until that vector is changed or
// destroyed.
const Group* getGroup(const std::vector<Group>& groups, const std::string& name) {
  for (const auto& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

std::optional<SubscriptionInfo> subscriptionInfoFormCore(const nlohmann::ordered_json& json) {
  if (json.is_null()) return std::nullopt;
  // A null counts as missing and gives 0; other values go through the integer codec, so an Upload
  // of 1.5 becomes 1.
  const auto number = [&](const char* key) -> std::int64_t {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return 0;
    return codec::Codec<std::int64_t>::read(*it);
  };
  return SubscriptionInfo{number("Upload"), number("Download"), number("Total"), number("Expire")};
}

int DelayState::compareTo(const DelayState& other) const {
  // Ranks come first because plain numeric order would put failed (-1) and untested (0) ahead of
  // 35 ms. Two failed delays still compare by number, so -5 precedes -1. A result of 0 does not
  // imply equality, as group is ignored here.
  const auto rank = [](std::int64_t d) { return d > 0 ? 0 : d == 0 ? 1 : 2; };
  const int a = rank(delay), b = rank(other.delay);
  if (a != b) return a < b ? -1 : 1;
  return delay < other.delay ? -1 : delay > other.delay ? 1 : 0;
}

// Mixes in group as well, since operator== compares both members.
std::size_t DelayState::hash() const { return codec::combine(std::hash<std::int64_t>{}(delay), group); }

std::string DelayState::toString() const {
  return fmt::format("DelayState(delay: {}, group: {})", delay, group ? "true" : "false");
}

}  // namespace app::models
