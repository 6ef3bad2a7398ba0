/*
 * Turns the progress and status of a route animation into an opacity and a rectangle. Opening and
 * closing share one set of tweens and one curve; an uninterrupted reverse uses the flipped form of
 * each. `OpenContainerRules` casts its integer statuses and forwards to the free functions, and
 * its entrance methods forward to the fade-and-scale functions.
 */
#include "app/widgets/open_container.h"

#include <algorithm>

#include "app/widgets/motion.h"

namespace app::widgets {

double TweenSequence::transform(double t) const {
  double total = 0;
  for (const Item& i : items_) total += i.weight;
  if (total <= 0 || items_.empty()) return 0;
  t = std::clamp(t, 0.0, 1.0);
  double start = 0;
  for (std::size_t k = 0; k < items_.size(); ++k) {
    const Item& i = items_[k];
    const double span = i.weight / total;
    // Pinned to 1 so that rounding in the summed spans cannot leave the end of the range
    // uncovered.
    const double stop = k + 1 == items_.size() ? 1.0 : start + span;
    if (t <= stop) {
      // An item without weight yields its end value instead of dividing by zero.
      const double local = span > 0 ? (t - start) / span : 1;
      return i.begin + (i.end - i.begin) * std::clamp(local, 0.0, 1.0);
    }
    start = stop;
  }
  return items_.back().end;
}

TweenSequence TweenSequence::flipped() const {
  std::vector<Item> out = items_;
  // Only the weights are mirrored, because progress itself runs backwards on the way back: 0.2,
  // 0.2, 0.6 become 0.6, 0.2, 0.2.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].weight = items_[items_.size() - 1 - i].weight;
  return TweenSequence(std::move(out));
}

const TweenSequence& closedOpacitySequence() {
  static const TweenSequence s({{1, 1, 1}});
  return s;
}

const TweenSequence& openOpacitySequence() {
  static const TweenSequence s({{0, 0, 0.2}, {0, 1, 0.2}, {1, 1, 0.6}});
  return s;
}

bool transitionWasInterrupted(TransitionStatus previous, TransitionStatus current) {
  auto moving = [](TransitionStatus s) { return s == TransitionStatus::forward || s == TransitionStatus::reverse; };
  return moving(previous) && moving(current);
}

double openContainerOpacity(double progress, TransitionStatus status, bool interrupted) {
  if (status == TransitionStatus::completed) return 1;
  static const TweenSequence flipped = openOpacitySequence().flipped();
  // Changing sequence in mid-flight would make the page jump: at progress 0.3 the unflipped one
  // gives 0.5, the flipped one 0.
  const bool useFlipped = status == TransitionStatus::reverse && !interrupted;
  return (useFlipped ? flipped : openOpacitySequence()).transform(progress);
}

QRectF openContainerRect(QRectF begin, QRectF end, double progress, TransitionStatus status, bool interrupted) {
  const bool useFlipped = status == TransitionStatus::reverse && !interrupted;
  // Both forms map 0 to 0 and 1 to 1, so the rectangle meets `begin` and `end` exactly in either
  // direction.
  const double t = useFlipped ? kLegacy.flippedTransform(progress) : kLegacy.transform(progress);
  return {begin.x() + (end.x() - begin.x()) * t, begin.y() + (end.y() - begin.y()) * t,
          begin.width() + (end.width() - begin.width()) * t, begin.height() + (end.height() - begin.height()) * t};
}

double OpenContainerRules::openOpacity(double progress, int status, bool interrupted) const {
  // The cast relies on the enumerator order. A number outside 0 to 3 matches neither completed nor
  // reverse and takes the unflipped sequence.
  return openContainerOpacity(progress, static_cast<TransitionStatus>(status), interrupted);
}

QRectF OpenContainerRules::rect(QRectF begin, QRectF end, double progress, int status, bool interrupted) const {
  return openContainerRect(begin, end, progress, static_cast<TransitionStatus>(status), interrupted);
}

bool OpenContainerRules::interrupted(int previous, int current) const {
  return transitionWasInterrupted(static_cast<TransitionStatus>(previous), static_cast<TransitionStatus>(current));
}

double OpenContainerRules::enterOpacity(double t) const { return fadeScaleEnterOpacity(t); }

double OpenContainerRules::enterScale(double t) const { return fadeScaleEnterScale(t); }

}  // namespace app::widgets
