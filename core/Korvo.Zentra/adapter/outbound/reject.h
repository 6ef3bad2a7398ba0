#pragma once
// The reject adapter: every connection carries nothing. Its drop form keeps a
// buffer reader waiting 60 s before the end of stream.

#include <chrono>

#include "adapter/outbound/base.h"

namespace zentra::adapter::outbound {

class Reject final : public Base {
 public:
  Reject(std::string name, constant::AdapterType type, bool drop);

  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Task<Result<void>> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;

 private:
  bool drop_;
};

/// "REJECT", "REJECT-DROP" and "PASS".
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();

/// Moves the clock that times the drop form's wait forward by `by`, for
/// tests: waits that start after the first call look at it every few
/// milliseconds.
void AdvanceDropClock(std::chrono::steady_clock::duration by);

/// "reject" proxy entries.
struct RejectOption {
  std::string Name;
  static const common::structure::FieldTable<RejectOption>& Fields();
};
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

}  // namespace zentra::adapter::outbound
