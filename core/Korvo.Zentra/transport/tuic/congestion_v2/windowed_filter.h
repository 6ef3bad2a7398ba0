#pragma once
// The best three samples of a sliding window, so that the best can expire
// without a rescan.

#include <array>

namespace zentra::transport::tuic::congestion_v2 {

/// `Compare(a, b)` is 1, -1 or 0 as a is better, worse or equal.
template <class V, class T, class Compare>
class WindowedFilter {
 public:
  struct Sample {
    V sample{};
    T time{};
  };
  explicit WindowedFilter(T window, Compare cmp = {}) : window_(window), cmp_(cmp) {}

  void Update(V v, T t) {
    if (cmp_(est_[0].sample, V{}) == 0 || cmp_(v, est_[0].sample) >= 0 || t - est_[2].time > window_) {
      Reset(v, t);
      return;
    }
    if (cmp_(v, est_[1].sample) >= 0) {
      est_[1] = est_[2] = {v, t};
    } else if (cmp_(v, est_[2].sample) >= 0) {
      est_[2] = {v, t};
    }
    if (t - est_[0].time > window_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
      est_[2] = {v, t};
      if (t - est_[0].time > window_) {
        est_[0] = est_[1];
        est_[1] = est_[2];
      }
      return;
    }
    if (cmp_(est_[1].sample, est_[0].sample) == 0 && t - est_[1].time > window_ / 4) {
      est_[1] = est_[2] = {v, t};
      return;
    }
    if (cmp_(est_[2].sample, est_[1].sample) == 0 && t - est_[2].time > window_ / 2) est_[2] = {v, t};
  }
  void Reset(V v, T t) { est_.fill({v, t}); }
  void Clear() { est_.fill({}); }
  const V& GetBest() const { return est_[0].sample; }
  const V& GetSecondBest() const { return est_[1].sample; }
  const V& GetThirdBest() const { return est_[2].sample; }

 private:
  T window_;
  Compare cmp_;
  std::array<Sample, 3> est_{};
};

}  // namespace zentra::transport::tuic::congestion_v2
