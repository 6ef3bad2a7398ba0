#pragma once
// The hysteria2 adapter: turns the entry into the Hysteria2 client's
// settings (TLS, QUIC windows, rates, password, Salamander, port hopping)
// and hands the client a packet dialer per call. The client lives on the
// executor of its first caller; other contexts reach it there.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/shadowsocks.h"
#include "common/coro/lazy_owned.h"
#include "transport/hysteria2/client.h"

namespace zentra::adapter::outbound {

/// "hysteria2" proxy entries.
struct Hysteria2Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  int HopInterval = 0;
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::optional<std::vector<std::string>> ALPN;
  int CWND = 0;
  int UdpMTU = 0;
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
  static const common::structure::FieldTable<Hysteria2Option>& Fields();
};

/// The client's receive windows when the entry sets none.
inline constexpr std::uint64_t kHysteria2StreamWindow = 8388608, kHysteria2ConnWindow = 20971520;

class Hysteria2 final : public Base {
 public:
  Hysteria2(BaseOption base, Hysteria2Option option, transport::hysteria2::ClientConfig config);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::InvalidNet; }
  constant::ProxyInfo GetProxyInfo() const override;
  Result<void> Close() override;

  const transport::hysteria2::ClientConfig& ClientConfigForTest() const { return config_; }
  const Hysteria2Option& OptionForTest() const { return option_; }

 private:
  Task<Result<common::coro::Owned<transport::hysteria2::Client>>> Owner();

  Hysteria2Option option_;
  transport::hysteria2::ClientConfig config_;
  common::coro::LazyOwned<transport::hysteria2::Client> client_;
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace zentra::adapter::outbound
