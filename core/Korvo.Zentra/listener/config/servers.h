#pragma once
// The server records of the stream protocol servers (vmess, vless, trojan):
// what a server starts from, field by field, and its JSON text, which a
// running server reports as its `Config` and which decides whether a classic
// server restarts. The same types decode the listeners-list keys they share.

#include <cstdint>
#include <string>
#include <vector>

#include "common/structure/structure.h"
#include "listener/bridge/bridge.h"
#include "listener/reality/reality.h"

namespace zentra::listener::config {

/// A REALITY fallback rate limit.
struct RealityLimitFallback {
  std::uint64_t AfterBytes = 0;
  std::uint64_t BytesPerSec = 0;
  std::uint64_t BurstBytesPerSec = 0;
  static const common::structure::FieldTable<RealityLimitFallback>& Fields();
};

/// The REALITY settings of a stream server ("reality-config").
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  std::int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  static const common::structure::FieldTable<RealityConfig>& Fields();
};

/// The REALITY server settings of `c`, field for field.
reality::Config RealityServerConfig(const RealityConfig& c);

/// The carrier keys every stream server shares, in this order, between its
/// users and its multiplex settings; embedded in the option and server
/// records ("ws-path" … "reality-config"; the field names in JSON).
struct Carriers {
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  static const common::structure::FieldTable<Carriers>& Fields();
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  std::int64_t AlterID = 0;
  static const common::structure::FieldTable<VmessUser>& Fields();
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;
  Carriers Carrier;
  bridge::MuxOption MuxOption;
  static const common::structure::FieldTable<VmessServer>& Fields();
  /// Field names as keys, the multiplex settings as "mux-option".
  std::string String() const;
};

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  static const common::structure::FieldTable<VlessUser>& Fields();
};

struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VlessUser> Users;
  std::string Decryption;
  Carriers Carrier;
  bridge::MuxOption MuxOption;
  static const common::structure::FieldTable<VlessServer>& Fields();
  std::string String() const;
};

struct TrojanUser {
  std::string Username;
  std::string Password;
  static const common::structure::FieldTable<TrojanUser>& Fields();
};

/// The Shadowsocks layer over a whole Trojan stream ("ss-option").
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static const common::structure::FieldTable<TrojanSSOption>& Fields();
};

struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::vector<TrojanUser> Users;
  Carriers Carrier;
  bridge::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;
  static const common::structure::FieldTable<TrojanServer>& Fields();
  /// Every field under its own name, "MuxOption" and "TrojanSSOption" too.
  std::string String() const;
};

}  // namespace zentra::listener::config
