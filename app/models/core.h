#pragma once

// The app's records of the action protocol with the engine (requests, replies,
// pushed events, parameter records) and of what the engine reports (groups,
// connections, log lines, traffic, providers, delays). JSON keys are the engine's.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/base/datetime.h"
#include "app/common/base/json_value.h"
#include "app/common/base/ordered_map.h"
#include "app/enum/enum.h"
#include "app/models/common.h"
#include "app/models/json_error.h"
#include "app/models/korvo_config.h"
#include "app/models/profile.h"

namespace app::models {

// ---- the protocol ----

/// One request line: {"method", "data", "id"}; "data" is null when there is none.
struct Action {
  enums::ActionMethod method = enums::ActionMethod::message;
  common::JsonValue data;
  std::string id;

  APP_MODELS_RECORD(Action);
};

/// One line from the engine: a reply, or (with an empty id) a pushed message.
struct ActionResult {
  enums::ActionMethod method = enums::ActionMethod::message;
  common::JsonValue data;
  std::optional<std::string> id;
  enums::ResultType code = enums::ResultType::success;  // absent or null reads as success

  APP_MODELS_RECORD(ActionResult);
  /// A pushed message rather than a reply.
  bool isMessage() const { return id && id->empty(); }
  /// Success with the data, or an error whose message is the data's text ("null" for none).
  Result<common::JsonValue> toResult() const;
};

/// One pushed message: {"type", "data"}.
struct CoreEvent {
  enums::CoreEventType type = enums::CoreEventType::log;
  common::JsonValue data;

  APP_MODELS_RECORD(CoreEvent);
};

/// Data of "initKorvo".
struct InitParams {
  std::string homeDir;
  std::int64_t version = 0;

  APP_MODELS_RECORD(InitParams);
};

/// Data of "setupConfig".
struct SetupParams {
  StringMap selectedMap;  // group name to chosen proxy
  std::string testUrl;

  APP_MODELS_RECORD(SetupParams);
};

/// Data of "changeProxy".
struct ChangeProxyParams {
  std::string groupName;
  std::string proxyName;

  APP_MODELS_RECORD(ChangeProxyParams);
};

/// Data of "updateConfig": the live kernel settings, all ten keys always written.
struct UpdateParams {
  Tun tun;
  std::int64_t mixedPort = 0;
  bool allowLan = false;
  enums::FindProcessMode findProcessMode = enums::FindProcessMode::always;
  enums::Mode mode = enums::Mode::rule;
  enums::LogLevel logLevel = enums::LogLevel::error;
  bool ipv6 = false;
  bool tcpConcurrent = false;
  enums::ExternalControllerStatus externalController = enums::ExternalControllerStatus::close;
  bool unifiedDelay = false;

  APP_MODELS_RECORD(UpdateParams);
  /// A copy whose `tun` has the changes that `change` makes.
  template <class Change>
  UpdateParams copyWithTun(Change&& change) const {
    UpdateParams out = *this;
    change(out.tun);
    return out;
  }
};

/// Data of "updateGeoData".
struct UpdateGeoDataParams {
  std::string geoType;  // "GEOIP", "GEOSITE", "MMDB" or "ASN"
  std::string geoName;  // the file in the home directory

  APP_MODELS_RECORD(UpdateGeoDataParams);
};

/// How a parameter record travels: its JSON text as a JSON string.
template <class P>
common::JsonValue paramsData(const P& params) {
  return common::JsonValue(nlohmann::ordered_json(params.toJson().dump()));
}

// ---- what the engine reports ----

/// One member of a group: a node, or a nested group.
struct Proxy {
  std::string name;
  std::string type;  // the engine's adapter type name
  std::optional<std::string> now{};

  APP_MODELS_RECORD(Proxy);
};

/// One proxy group as the engine reports it, its members resolved to records.
struct Group {
  enums::GroupType type = enums::GroupType::Selector;
  std::vector<Proxy> all;
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> testUrl;
  std::string icon;
  std::string name;

  APP_MODELS_RECORD(Group);
  /// The member to show as chosen, given a proposed name.
  std::string getCurrentSelectedName(const std::string& proposed) const;
};

/// The first group named `name`, or null.
const Group* getGroup(const std::vector<Group>& groups, const std::string& name);

/// The description of a connection.
struct Metadata {
  std::int64_t uid = 0;
  std::string network;
  std::string sourceIP;
  std::string sourcePort;  // ports travel as texts
  std::string destinationIP;
  std::string destinationPort;
  std::string host;
  std::optional<enums::DnsMode> dnsMode;
  std::string process;
  std::string processPath;
  std::string remoteDestination;
  std::vector<std::string> sourceGeoIP;
  std::vector<std::string> destinationGeoIP;
  std::string destinationIPASN;
  std::string sourceIPASN;
  std::string specialRules;
  std::string specialProxy;

  APP_MODELS_RECORD(Metadata);
};

/// One connection, from a "request" event.
struct TrackerInfo {
  std::string id;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  common::DateTime start;
  Metadata metadata;
  std::vector<std::string> chains;
  std::string rule;
  std::string rulePayload;
  std::optional<std::int64_t> downloadSpeed;
  std::optional<std::int64_t> uploadSpeed;

  APP_MODELS_RECORD(TrackerInfo);
};

/// One log line; `dateTime` is the local time at which it was read or made.
struct Log {
  enums::LogLevel logLevel = enums::LogLevel::info;
  std::string payload;
  std::string dateTime{};  // "YYYY-MM-DD HH:MM:SS"

  /// Reads "LogLevel" and "Payload"; any "dateTime" is ignored and the line is stamped now.
  APP_MODELS_RECORD(Log);
  /// An info line of the app's own, stamped now.
  static Log app(std::string payload);
};

/// Upload and download figures of one poll; whole or real numbers as they came.
struct Traffic {
  double up = 0;
  double down = 0;

  APP_MODELS_RECORD(Traffic);
};

/// One proxy or rule provider.
struct ExternalProvider {
  std::string name;
  std::string type;
  std::optional<std::string> path;
  std::int64_t count = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;  // read from the engine's capitalised keys
  bool isUpdating = false;
  std::string vehicleType;
  common::DateTime updateAt;

  APP_MODELS_RECORD(ExternalProvider);
};

/// The engine's "subscription-info" map ("Upload", "Download", "Total",
/// "Expire"; numbers truncated, a missing key 0), or none for null.
std::optional<SubscriptionInfo> subscriptionInfoFormCore(const nlohmann::ordered_json& json);

/// One URL-test result; -1 means the test failed.
struct Delay {
  std::string name;
  std::string url;
  std::optional<std::int64_t> value;

  APP_MODELS_RECORD(Delay);
};

/// The sort key of a proxy by its delay; `group` takes no part in the order.
struct DelayState {
  std::int64_t delay = 0;  // positive ms; 0 untested; negative failed
  bool group = false;

  /// Tested ones first, fastest first, then untested, then failed.
  int compareTo(const DelayState& other) const;
  bool operator==(const DelayState&) const = default;
  std::size_t hash() const;
  std::string toString() const;
};

}  // namespace app::models
