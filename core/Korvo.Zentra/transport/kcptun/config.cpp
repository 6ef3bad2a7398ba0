/*
 * Maps the tunnel's settings to their external keys, completes them and derives the cipher and
 * multiplexer settings from them. FillDefaults should run first, since NewBlock and SmuxConfig use
 * the fields as they stand. SmuxConfig only converts; VerifySmuxConfig decides whether the result
 * is usable, and the conversion leaves bad sizes in a form it refuses.
 */
#include "transport/kcptun/config.h"

#include <openssl/evp.h>

#include <limits>

#include "common/structure/fields.h"
#include "log/log.h"

namespace zentra::transport::kcptun {
namespace structure = common::structure;

namespace {

// One field under its key for every tag that reads or writes the record.
template <auto M>
structure::Field<Config> KcpField(std::string_view name, std::string_view key, std::string_view optional_key) {
  // The "json" tag uses the plain key, while "obfs" and "inbound" use the variant with omitempty.
  return structure::F<M>(name, {{"obfs", optional_key}, {"inbound", optional_key}, {"json", key}});
}

}  // namespace

const structure::FieldTable<Config>& Config::Fields() {
  static const structure::FieldTable<Config> t{
      KcpField<&Config::Key>("Key", "key", "key,omitempty"),
      KcpField<&Config::Crypt>("Crypt", "crypt", "crypt,omitempty"),
      KcpField<&Config::Mode>("Mode", "mode", "mode,omitempty"),
      KcpField<&Config::Conn>("Conn", "conn", "conn,omitempty"),
      KcpField<&Config::AutoExpire>("AutoExpire", "autoexpire", "autoexpire,omitempty"),
      KcpField<&Config::ScavengeTTL>("ScavengeTTL", "scavengettl", "scavengettl,omitempty"),
      KcpField<&Config::MTU>("MTU", "mtu", "mtu,omitempty"),
      KcpField<&Config::SndWnd>("SndWnd", "sndwnd", "sndwnd,omitempty"),
      KcpField<&Config::RcvWnd>("RcvWnd", "rcvwnd", "rcvwnd,omitempty"),
      KcpField<&Config::DataShard>("DataShard", "datashard", "datashard,omitempty"),
      KcpField<&Config::ParityShard>("ParityShard", "parityshard", "parityshard,omitempty"),
      KcpField<&Config::DSCP>("DSCP", "dscp", "dscp,omitempty"),
      KcpField<&Config::NoComp>("NoComp", "nocomp", "nocomp,omitempty"),
      KcpField<&Config::AckNodelay>("AckNodelay", "acknodelay", "acknodelay,omitempty"),
      KcpField<&Config::NoDelay>("NoDelay", "nodelay", "nodelay,omitempty"),
      KcpField<&Config::Interval>("Interval", "interval", "interval,omitempty"),
      KcpField<&Config::Resend>("Resend", "resend", "resend,omitempty"),
      KcpField<&Config::NoCongestion>("NoCongestion", "nc", "nc,omitempty"),
      KcpField<&Config::SockBuf>("SockBuf", "sockbuf", "sockbuf,omitempty"),
      KcpField<&Config::SmuxVer>("SmuxVer", "smuxver", "smuxver,omitempty"),
      KcpField<&Config::SmuxBuf>("SmuxBuf", "smuxbuf", "smuxbuf,omitempty"),
      KcpField<&Config::StreamBuf>("StreamBuf", "streambuf", "streambuf,omitempty"),
      KcpField<&Config::KeepAlive>("KeepAlive", "keepalive", "keepalive,omitempty"),
  };
  return t;
}

// Zero or empty counts as unset, so an explicit 0 is replaced too: a ParityShard of 0 becomes 3.
// AutoExpire and DSCP are among the fields left alone.
void Config::FillDefaults() {
  auto def = [](auto& field, auto value) {
    if (field == std::remove_reference_t<decltype(field)>{}) field = value;
  };
  if (Key.empty()) Key = kDefaultKey;
  if (Crypt.empty()) Crypt = "aes";
  if (Mode.empty()) Mode = "fast";
  def(Conn, 1);
  def(ScavengeTTL, 600);
  def(MTU, 1350);
  def(SndWnd, 128);
  def(RcvWnd, 512);
  def(DataShard, 10);
  def(ParityShard, 3);
  // Lasts only for a mode without a preset, as the presets below overwrite it.
  def(Interval, 50);
  def(SockBuf, 4194304);
  def(SmuxVer, 1);
  def(SmuxBuf, 4194304);
  def(StreamBuf, 2097152);
  def(KeepAlive, 10);
  struct Preset {
    std::string_view mode;
    int nodelay, interval, resend, nc;
  };
  static constexpr Preset kPresets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  for (const auto& p : kPresets) {
    // A preset replaces all four values, even ones set by hand: "fast" turns an Interval of 100
    // into 30. A mode not in the table keeps its own values. An empty Mode has become "fast" by
    // now.
    if (Mode != p.mode) continue;
    NoDelay = p.nodelay;
    Interval = p.interval;
    Resend = p.resend;
    NoCongestion = p.nc;
  }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: {}", SmuxVer);
    SmuxVer = 2;
  }
  // Only warns and changes nothing. With the default ScavengeTTL of 600, an AutoExpire of 300
  // triggers it; an AutoExpire of 0 does not.
  if (AutoExpire != 0 && ScavengeTTL > AutoExpire) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

Result<CryptPtr> Config::NewBlock() {
  // The key-derivation salt every peer uses, put together here.
  const std::string salt = std::string("kcp") + "-" + "go";
  // 4096 rounds of PBKDF2 with SHA-1 stretch Key to 32 bytes. Peers must use the same Key to
  // arrive at the same bytes.
  std::array<std::uint8_t, 32> pass{};
  PKCS5_PBKDF2_HMAC(Key.data(), static_cast<int>(Key.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 4096, EVP_sha1(), static_cast<int>(pass.size()), pass.data());
  // An unknown name is rewritten in the config itself, so later readers of Crypt see "aes"; this
  // is why the method is not const.
  if (!KnownCrypt(Crypt)) Crypt = "aes";
  return NewCrypt(Crypt, pass);
}

smux::Config Config::SmuxConfig() const {
  smux::Config c;
  c.Version = SmuxVer;
  c.KeepAlive = true;
  c.KeepAliveInterval = std::chrono::seconds(KeepAlive);
  // Three intervals, but at least 30 s: 10 gives 30 s and 40 gives 120 s. The timeout thus stays
  // at or above the interval, as VerifySmuxConfig demands.
  c.KeepAliveTimeout = KeepAlive >= 30 ? std::chrono::seconds(3 * KeepAlive) : std::chrono::seconds(30);
  c.MaxFrameSize = 32768;
  // Clamped before the cast, because a negative int turned into size_t would be huge and pass the
  // check for zero.
  c.MaxReceiveBuffer = static_cast<std::size_t>(std::max(SmuxBuf, 0));
  c.MaxStreamBuffer = static_cast<std::size_t>(std::max(StreamBuf, 0));
  // Negative sizes reach the check below as zero and are refused there.
  if (SmuxBuf < 0) c.MaxReceiveBuffer = 0;
  if (StreamBuf < 0) c.MaxStreamBuffer = 0;
  if (KeepAlive < 0) c.KeepAliveInterval = std::chrono::milliseconds(0);
  return c;
}

// Returns the first rule that is broken, so later ones may go unreported.
Result<void> VerifySmuxConfig(const smux::Config& c) {
  if (c.Version != 1 && c.Version != 2) return Fail(Error("unsupported protocol version"));
  if (c.KeepAliveInterval.count() <= 0) return Fail(Error("keep-alive interval must be positive"));
  if (c.KeepAliveTimeout < c.KeepAliveInterval) {
    return Fail(Error("keep-alive timeout must be larger than keep-alive interval"));
  }
  if (c.MaxFrameSize == 0) return Fail(Error("max frame size must be positive"));
  if (c.MaxFrameSize > 65535) return Fail(Error("max frame size must not be larger than 65535"));
  if (c.MaxReceiveBuffer == 0) return Fail(Error("max receive buffer must be positive"));
  if (c.MaxStreamBuffer == 0) return Fail(Error("max stream buffer must be positive"));
  // Lowering one size alone can fail here: a SmuxBuf of 1048576 is below the default StreamBuf of
  // 2097152.
  if (c.MaxStreamBuffer > c.MaxReceiveBuffer) {
    return Fail(Error("max stream buffer must not be larger than max receive buffer"));
  }
  if (c.MaxStreamBuffer > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return Fail(Error("max stream buffer cannot be larger than 2147483647"));
  }
  return {};
}

}  // namespace zentra::transport::kcptun
