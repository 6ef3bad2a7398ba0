/*
 * Ties the configuration records to their text forms through one table per record, which pairs
 * each member with a name and, for some, a key per tag. The String methods hand the whole record
 * to the structure encoder under the "json" tag, so the tables decide what the text of a server
 * holds; a member added to a record also needs a row here. Tables are built on first use and
 * shared from then on. RealityServerConfig stands apart: it copies the decoded REALITY settings by
 * position into the type the listener runs on.
 */
#include "listener/config/servers.h"

#include <nlohmann/json.hpp>

#include "common/structure/fields.h"

namespace zentra::listener::config {
namespace structure = common::structure;

const structure::FieldTable<RealityLimitFallback>& RealityLimitFallback::Fields() {
  // A function-local static is built once, even when several threads make the first call together,
  // so callers may keep the reference. The member pointer and the quoted name are independent:
  // renaming the member leaves the name in the text as it was.
  static const structure::FieldTable<RealityLimitFallback> t{
      structure::F<&RealityLimitFallback::AfterBytes>("AfterBytes", {{"inbound", "after-bytes"}}),
      structure::F<&RealityLimitFallback::BytesPerSec>("BytesPerSec", {{"inbound", "bytes-per-sec"}}),
      structure::F<&RealityLimitFallback::BurstBytesPerSec>("BurstBytesPerSec", {{"inbound", "burst-bytes-per-sec"}}),
  };
  return t;
}

// The result is filled by position, so the order here must follow the member order of
// reality::Config. Dest and PrivateKey are both strings, as are the two limits of one type:
// swapping either pair would still compile.
reality::Config RealityServerConfig(const RealityConfig& c) {
  // Both directions go through this one conversion. Its three values are all 64-bit counts, so
  // only their order tells them apart: AfterBytes 1000, BytesPerSec 200 and BurstBytesPerSec 500
  // become LimitFallback{1000, 200, 500}.
  auto limit = [](const RealityLimitFallback& l) {
    return reality::LimitFallback{l.AfterBytes, l.BytesPerSec, l.BurstBytesPerSec};
  };
  return {c.Dest,
          c.PrivateKey,
          c.ShortID,
          c.ServerNames,
          c.MaxTimeDifference,
          c.Proxy,
          limit(c.LimitFallbackUpload),
          limit(c.LimitFallbackDownload)};
}

const structure::FieldTable<RealityConfig>& RealityConfig::Fields() {
  static const structure::FieldTable<RealityConfig> t{
      structure::F<&RealityConfig::Dest>("Dest", {{"inbound", "dest"}}),
      structure::F<&RealityConfig::PrivateKey>("PrivateKey", {{"inbound", "private-key"}}),
      structure::F<&RealityConfig::ShortID>("ShortID", {{"inbound", "short-id"}}),
      structure::F<&RealityConfig::ServerNames>("ServerNames", {{"inbound", "server-names"}}),
      structure::F<&RealityConfig::MaxTimeDifference>("MaxTimeDifference", {{"inbound", "max-time-difference"}}),
      structure::F<&RealityConfig::Proxy>("Proxy", {{"inbound", "proxy"}}),
      structure::F<&RealityConfig::LimitFallbackUpload>("LimitFallbackUpload",
                                                        {{"inbound", "limit-fallback-upload"}}),
      structure::F<&RealityConfig::LimitFallbackDownload>("LimitFallbackDownload",
                                                          {{"inbound", "limit-fallback-download"}}),
  };
  return t;
}

// The omitempty options belong to the "inbound" tag alone; no row has a "json" tag, so the JSON
// text uses the member names, such as WsPath rather than ws-path.
const structure::FieldTable<Carriers>& Carriers::Fields() {
  static const structure::FieldTable<Carriers> t{
      structure::F<&Carriers::WsPath>("WsPath", {{"inbound", "ws-path,omitempty"}}),
      structure::F<&Carriers::GrpcServiceName>("GrpcServiceName", {{"inbound", "grpc-service-name,omitempty"}}),
      structure::F<&Carriers::Certificate>("Certificate", {{"inbound", "certificate,omitempty"}}),
      structure::F<&Carriers::PrivateKey>("PrivateKey", {{"inbound", "private-key,omitempty"}}),
      structure::F<&Carriers::ClientAuthType>("ClientAuthType", {{"inbound", "client-auth-type,omitempty"}}),
      structure::F<&Carriers::ClientAuthCert>("ClientAuthCert", {{"inbound", "client-auth-cert,omitempty"}}),
      structure::F<&Carriers::EchKey>("EchKey", {{"inbound", "ech-key,omitempty"}}),
      structure::F<&Carriers::RealityConfig>("RealityConfig", {{"inbound", "reality-config,omitempty"}}),
  };
  return t;
}

// The key "alterId" is in camel case, unlike the hyphenated keys of the other tables, and must be
// spelled so to match.
const structure::FieldTable<VmessUser>& VmessUser::Fields() {
  static const structure::FieldTable<VmessUser> t{
      structure::F<&VmessUser::Username>("Username", {{"inbound", "username,omitempty"}}),
      structure::F<&VmessUser::UUID>("UUID", {{"inbound", "uuid"}}),
      structure::F<&VmessUser::AlterID>("AlterID", {{"inbound", "alterId"}}),
  };
  return t;
}

// Carrier is marked embedded, so its fields stand beside Listen and Users instead of under a key
// of their own. Only MuxOption has a "json" tag, which replaces its member name in the text.
const structure::FieldTable<VmessServer>& VmessServer::Fields() {
  static const structure::FieldTable<VmessServer> t{
      structure::F<&VmessServer::Enable>("Enable", {}),
      structure::F<&VmessServer::Listen>("Listen", {}),
      structure::F<&VmessServer::Users>("Users", {}),
      structure::F<&VmessServer::Carrier>("Carrier", {}, {.embedded = true}),
      structure::F<&VmessServer::MuxOption>("MuxOption", {{"json", "mux-option"}}),
  };
  return t;
}

// Without arguments dump() writes one compact line; it throws if a string in the record is not
// valid UTF-8.
std::string VmessServer::String() const { return structure::Encode(*this, "json").dump(); }

const structure::FieldTable<VlessUser>& VlessUser::Fields() {
  static const structure::FieldTable<VlessUser> t{
      structure::F<&VlessUser::Username>("Username", {{"inbound", "username,omitempty"}}),
      structure::F<&VlessUser::UUID>("UUID", {{"inbound", "uuid"}}),
      structure::F<&VlessUser::Flow>("Flow", {{"inbound", "flow,omitempty"}}),
  };
  return t;
}

// Decryption is one setting for the whole server, whereas Flow is set per user in the table above.
const structure::FieldTable<VlessServer>& VlessServer::Fields() {
  static const structure::FieldTable<VlessServer> t{
      structure::F<&VlessServer::Enable>("Enable", {}),
      structure::F<&VlessServer::Listen>("Listen", {}),
      structure::F<&VlessServer::Users>("Users", {}),
      structure::F<&VlessServer::Decryption>("Decryption", {}),
      structure::F<&VlessServer::Carrier>("Carrier", {}, {.embedded = true}),
      structure::F<&VlessServer::MuxOption>("MuxOption", {{"json", "mux-option"}}),
  };
  return t;
}

std::string VlessServer::String() const { return structure::Encode(*this, "json").dump(); }

const structure::FieldTable<TrojanUser>& TrojanUser::Fields() {
  static const structure::FieldTable<TrojanUser> t{
      structure::F<&TrojanUser::Username>("Username", {{"inbound", "username,omitempty"}}),
      structure::F<&TrojanUser::Password>("Password", {{"inbound", "password"}}),
  };
  return t;
}

const structure::FieldTable<TrojanSSOption>& TrojanSSOption::Fields() {
  static const structure::FieldTable<TrojanSSOption> t{
      structure::F<&TrojanSSOption::Enabled>("Enabled", {{"inbound", "enabled,omitempty"}}),
      structure::F<&TrojanSSOption::Method>("Method", {{"inbound", "method,omitempty"}}),
      structure::F<&TrojanSSOption::Password>("Password", {{"inbound", "password,omitempty"}}),
  };
  return t;
}

// MuxOption has no "json" tag here, unlike in the vmess and vless tables, so it appears under its
// member name. Adding the tag would change the text of every Trojan server, and with it any
// comparison against text made earlier.
const structure::FieldTable<TrojanServer>& TrojanServer::Fields() {
  static const structure::FieldTable<TrojanServer> t{
      structure::F<&TrojanServer::Enable>("Enable", {}),
      structure::F<&TrojanServer::Listen>("Listen", {}),
      structure::F<&TrojanServer::Users>("Users", {}),
      structure::F<&TrojanServer::Carrier>("Carrier", {}, {.embedded = true}),
      structure::F<&TrojanServer::MuxOption>("MuxOption", {}),
      structure::F<&TrojanServer::TrojanSSOption>("TrojanSSOption", {}),
  };
  return t;
}

std::string TrojanServer::String() const { return structure::Encode(*this, "json").dump(); }

}  // namespace zentra::listener::config
