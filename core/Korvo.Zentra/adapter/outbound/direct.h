#pragma once
// The direct adapter: connects to the destination itself and refuses
// connections that would loop back into the engine.

#include "adapter/outbound/base.h"
#include "component/loopback/detector.h"

namespace zentra::adapter::outbound {

class Direct final : public Base {
 public:
  Direct(BaseOption option, component::loopback::DetectorPtr detector);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  component::loopback::DetectorPtr loop_back_;  // null when detection is off
  // The adapter's dial settings, applied once; each dial adds the resolver.
  component::dialer::Option stream_option_;
};

/// "direct" proxy entries.
struct DirectOption {
  std::string Name;
  BasicOption Basic;
  static const common::structure::FieldTable<DirectOption>& Fields();
};
/// The `Base` settings of an adapter without server that takes the common
/// keys as they stand and carries UDP (direct, dns).
BaseOption BasicBaseOption(std::string name, constant::AdapterType type, const BasicOption& basic);
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);

/// "DIRECT" and "COMPATIBLE", each with a detector of its own.
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();

}  // namespace zentra::adapter::outbound
