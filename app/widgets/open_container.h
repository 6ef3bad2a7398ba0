#pragma once

// The open-container transform's timing: weighted tween sequences that can
// be flipped for the way back, and the opacity and rectangle curves of the
// fade variant (300 ms): the page is invisible for the first fifth of the
// opening, fades in during the second and is fully shown for the rest.

#include <QObject>
#include <QRectF>

#include <vector>

namespace app::widgets {

/// A sequence of tweens between reals, each taking a weight of the animation.
class TweenSequence {
 public:
  struct Item {
    double begin = 0, end = 0;
    double weight = 0;
  };
  explicit TweenSequence(std::vector<Item> items) : items_(std::move(items)) {}
  double transform(double t) const;
  /// Item i keeps its tween and takes the weight of item n - 1 - i.
  TweenSequence flipped() const;

 private:
  std::vector<Item> items_;
};

inline constexpr int kOpenContainerMs = 300;

const TweenSequence& closedOpacitySequence();
const TweenSequence& openOpacitySequence();

/// The status of the route's animation, as it changes.
enum class TransitionStatus { dismissed, forward, reverse, completed };

/// The open page's opacity at a progress of the route animation (0 closed,
/// 1 open), while it runs `status`; after an interruption (the direction
/// changed mid-flight) the unflipped sequence serves both ways.
double openContainerOpacity(double progress, TransitionStatus status, bool interrupted);
/// The moving surface's rectangle, shaped by the legacy curve (flipped in reverse, unless interrupted).
QRectF openContainerRect(QRectF begin, QRectF end, double progress, TransitionStatus status, bool interrupted);
/// Both statuses are forward or reverse: the direction changed in mid-flight.
bool transitionWasInterrupted(TransitionStatus previous, TransitionStatus current);

/// The same for QML (`OpenContainerRules` of Quarn.Kit); status: 0 dismissed,
/// 1 forward, 2 reverse, 3 completed.
class OpenContainerRules final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int duration READ duration CONSTANT)
 public:
  using QObject::QObject;
  int duration() const { return kOpenContainerMs; }
  Q_INVOKABLE double openOpacity(double progress, int status, bool interrupted) const;
  Q_INVOKABLE QRectF rect(QRectF begin, QRectF end, double progress, int status, bool interrupted) const;
  Q_INVOKABLE bool interrupted(int previous, int current) const;
  /// The fade-and-scale entrance (FadeScaleEnterBox) at `t` of its run.
  Q_INVOKABLE double enterOpacity(double t) const;
  Q_INVOKABLE double enterScale(double t) const;
};

}  // namespace app::widgets
