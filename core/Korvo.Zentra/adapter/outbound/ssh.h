#pragma once
// The ssh adapter: one SSH connection to the server, kept and renewed, and a
// direct TCP/IP forwarding channel of it for every proxied stream. No UDP.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ssh_session.h"
#include "common/coro/owned.h"
#include "common/coro/semaphore.h"

namespace zentra::adapter::outbound {

/// "ssh" proxy entries.
struct SshOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
  static const common::structure::FieldTable<SshOption>& Fields();
};

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, SshOption option, SshSessionConfig config, std::vector<std::vector<std::uint8_t>> host_keys);
  ~Ssh() override;

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  /// Closes the live SSH connection, if any.
  Result<void> Close() override;
  constant::ProxyInfo GetProxyInfo() const override;

  /// The client version text this adapter sends.
  const std::string& Banner() const { return config_.banner; }

 private:
  // The live connection, made under `connect_` when there is none.
  Task<Result<common::coro::Owned<SshClient>>> Connect(const context::Context& ctx, constant::Dialer& dialer);
  Result<void> CheckHostKey(std::span<const std::uint8_t> blob);

  SshOption option_;
  SshSessionConfig config_;
  std::vector<std::vector<std::uint8_t>> host_keys_;

  common::coro::Semaphore connect_{1};
  std::mutex client_mu_;
  common::coro::Owned<SshClient> client_;
  const SshClient* client_raw_ = nullptr;  // tells the waiting task its own connection

  std::mutex seen_mu_;
  std::vector<std::uint8_t> seen_key_;  // the key trusted at first use, without host-key
};

/// Builds the adapter: reads and checks the private key, parses host-key.
Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

}  // namespace zentra::adapter::outbound
