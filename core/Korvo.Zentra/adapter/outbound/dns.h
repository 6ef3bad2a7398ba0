#pragma once
// The dns adapter: answers DNS queries inside the engine through the local
// DNS handler, for streams and for packets.

#include "adapter/outbound/base.h"

namespace zentra::adapter::outbound {

class Dns final : public Base {
 public:
  using Base::Base;

  /// One end of an in-memory pipe whose other end the local handler serves.
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  /// A packet connection whose queries the local handler answers.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  /// Sets a missing destination IP to 127.0.0.2.
  Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;
};

/// "dns" proxy entries.
struct DnsOption {
  std::string Name;
  BasicOption Basic;
  static const common::structure::FieldTable<DnsOption>& Fields();
};
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

/// Queries longer than this are taken and never answered; answers are cut to it.
inline constexpr std::size_t kDnsPacketSize = 2048;

}  // namespace zentra::adapter::outbound
