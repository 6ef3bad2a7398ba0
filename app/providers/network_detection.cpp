#include "app/providers/network_detection.h"

namespace app::providers {

DetectionState::DetectionState(state::GlobalState& global, common::Request& request, common::Debouncer& debouncer,
                               common::Scheduler& scheduler)
    : global_(global), request_(request), debouncer_(debouncer), scheduler_(scheduler) {}

DetectionState::~DetectionState() {
  // Cancelling may complete the running check at once; it must find nothing to change.
  disposing_ = true;
  cancelNoResult();
  if (token_) token_->cancel();
}

void DetectionState::setValue(models::NetworkDetectionState next) {
  value_ = std::move(next);
  emit changed();
}

void DetectionState::cancelNoResult() {
  if (noResultTimer_ != 0) scheduler_.cancel(noResultTimer_);
  noResultTimer_ = 0;
}

void DetectionState::startCheck() {
  debouncer_.call(enums::FunctionTag::checkIp, [this] { check(); }, kCheckDelay);
}

void DetectionState::tryStartCheck() {
  if (!value_.isLoading && !value_.ipInfo) startCheck();
}

void DetectionState::check() {
  if (!global_.appState.isInit) return;
  const bool running = global_.appState.runTime.has_value();
  // Off at the last check and still off: the address cannot have changed.
  if (lastRunning_ == false && !running && value_.ipInfo) return;
  cancelNoResult();
  setValue({true, std::nullopt});
  lastRunning_ = running;
  if (token_) token_->cancel();
  token_ = common::CancelToken();
  request_.checkIp(*token_).then(this, [this](QFuture<models::Result<models::IpInfo>> f) {
    if (disposing_) return;
    models::Result<models::IpInfo> r = models::Result<models::IpInfo>::error("cancelled");
    try {
      r = f.result();
    } catch (...) {
    }
    if (!r.isSuccess()) {
      // Cancelled by a newer check, which is under way.
      setValue({true, std::nullopt});
    } else if (!r.data) {
      cancelNoResult();
      noResultTimer_ = scheduler_.start(kNoResultDelay, [this] {
        noResultTimer_ = 0;
        setValue({false, std::nullopt});
      });
    } else {
      setValue({false, std::move(r.data)});
    }
  });
}

}  // namespace app::providers
