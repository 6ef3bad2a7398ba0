#pragma once
// The mieru adapter: validates the entry, turns it into the mieru client's
// profile, and starts one client per adapter on first use, with the engine's
// own dialer as the client's socket dialer.

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/mieru/mieru.h"

namespace zentra::adapter::outbound {

/// "mieru" proxy entries.
struct MieruOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  std::string Port;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  static const common::structure::FieldTable<MieruOption>& Fields();
};

Result<void> validateMieruOption(const MieruOption& o);
Result<transport::mieru::Profile> buildMieruClientConfig(const MieruOption& o);
Result<int> getFirstPort(const std::string& port);
Result<std::pair<int, int>> beginAndEndPortFromPortRange(const std::string& range);

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, MieruOption option, std::unique_ptr<transport::mieru::Client> client);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo GetProxyInfo() const override;
  /// Stops the client when it runs.
  Result<void> Close() override;

  bool RunningForTest() const { return client_->IsRunning(); }

 private:
  Result<void> EnsureClientIsRunning();

  MieruOption option_;
  std::unique_ptr<transport::mieru::Client> client_;
  std::mutex mu_;
};

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

}  // namespace zentra::adapter::outbound
