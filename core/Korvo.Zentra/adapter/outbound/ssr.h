#pragma once
// The ssr adapter: a Shadowsocks stream-cipher connection with a ShadowsocksR
// obfuscation beneath it and a ShadowsocksR protocol above it, for TCP and
// UDP.

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace zentra::adapter::outbound {

/// "ssr" proxy entries.
struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
  static const common::structure::FieldTable<ShadowSocksROption>& Fields();
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option, transport::shadowsocks::core::CipherPtr cipher,
               transport::ssr::obfs::ObfsPtr obfs, transport::ssr::protocol::ProtocolPtr protocol);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                        const constant::Metadata& m) override;
  /// Obfuscation, cipher and protocol over `stream`, then the destination.
  Task<Result<common::net::ConnPtr>> StreamConnContext(const context::Context& ctx, common::net::ConnPtr stream,
                                                       const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                               const constant::Metadata& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  constant::ProxyInfo GetProxyInfo() const override;

  const transport::ssr::obfs::Obfs& ObfsForTest() const { return *obfs_; }

 private:
  ShadowSocksROption option_;
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

/// The datagram form of the adapter: a SOCKS address before every payload,
/// every datagram to the server. Exposed for tests.
common::net::packet::EnhancePacketConnPtr NewSsrPacketConn(common::net::packet::EnhancePacketConnPtr inner,
                                                           common::net::Addr server);

}  // namespace zentra::adapter::outbound
