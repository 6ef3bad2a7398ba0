#pragma once
// The settings record of the kcptun carrier, one for client and server, with
// its defaults, mode presets, multiplexer settings and the choice of the
// packet cipher.

#include <memory>
#include <string>

#include "common/errors/error.h"
#include "common/structure/structure.h"
#include "transport/kcptun/crypt.h"
#include "transport/smux/smux.h"

namespace zentra::transport::kcptun {

/// The key every peer falls back to when none is set.
inline constexpr std::string_view kDefaultKey = "my own phrase!";

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
  /// Keys under the tags "obfs" (plug-in options), "inbound" (the server's
  /// "kcp-tun") and "json" (the record shown back).
  static const common::structure::FieldTable<Config>& Fields();

  /// Zero or empty fields take their defaults, then the mode preset sets the
  /// KCP timing; warns about a too-new multiplexer version and a scavenge
  /// time longer than the expiry age.
  void FillDefaults();
  /// The packet cipher for `Crypt` (null for "null"); an unknown name
  /// becomes "aes" here.
  Result<CryptPtr> NewBlock();
  /// The multiplexer settings both sides use.
  smux::Config SmuxConfig() const;
};

/// The multiplexer's refusals of settings it cannot run with.
Result<void> VerifySmuxConfig(const smux::Config& c);

}  // namespace zentra::transport::kcptun
