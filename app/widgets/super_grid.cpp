/*
 * Turns drag, release and delete calls into a new card order and the motion that leads to it. A
 * hover reorders order_, skylinePositions places that order, and transform animates each card from
 * where it is seen to its new place; items_ stays as it was until publish runs, at the end of the
 * flight or of a delete's slide. order_ maps positions to indexes into items_, and the sizes,
 * offsets and tweens use the same indexes, so a drop or delete publishes first and then resets.
 */
#include "app/widgets/super_grid.h"

#include <QTimer>

#include <algorithm>
#include <limits>

#include "app/common/function.h"
#include "app/widgets/motion.h"

namespace app::widgets {
namespace {

// Values closer than this count as equal, as in the grid layout.
constexpr double kSuperTolerance = 1.0000000001;
bool matches(double a, double b) { return std::abs(a - b) < kSuperTolerance; }

constexpr int kTransformMs = 300;

}  // namespace

// Reads only the old order, so no shift overwrites a value still needed. With order {0, 1, 2}, p 2
// and c 0, positions 0 and 1 take their right neighbour and position 2 takes card 0, giving {1, 2,
// 0}.
std::vector<int> hoverOrder(const std::vector<int>& order, int p, int c, int dragIndex) {
  std::vector<int> next(order.size());
  for (int i = 0; i < static_cast<int>(order.size()); ++i) {
    if (i == p) next[i] = dragIndex;
    else if (p < i && i <= c) next[i] = order[i - 1];
    else if (c <= i && i < p) next[i] = order[i + 1];
    else next[i] = order[i];
  }
  return next;
}

QPointF nextFreePlace(const Skyline& skyline, QSizeF size, double containerWidth) {
  double best = std::numeric_limits<double>::infinity();
  QPointF result(0, std::numeric_limits<double>::infinity());
  // Each skyline height is tried as y; one that is not lower than the best by more than the
  // tolerance is skipped.
  for (const QPointF& point : skyline) {
    const double y = point.y();
    if (!(y < best) || matches(y, best)) continue;
    double x0 = 0, w = 0;
    for (std::size_t k = 0; k < skyline.size() && w < size.width(); ++k) {
      if (x0 + size.width() >= containerWidth && !matches(x0 + size.width(), containerWidth)) break;
      // A higher segment blocks the run, which restarts at that segment's right end; lower ones
      // are bridged, leaving a hole under the card.
      if (skyline[k].y() > y && !matches(skyline[k].y(), y)) {
        x0 = skyline[k].x();
        w = 0;
      } else {
        w = skyline[k].x() - x0;
        if (w > size.width() || matches(w, size.width())) {
          result = {x0, y};
          best = y;
          break;
        }
      }
    }
  }
  return result;
}

// The skyline starts as one segment of the full width at height 0. Placing a 100 x 100 card in a
// 200 wide container without spacing inserts (100, 100), leaving {(100, 100), (200, 0)}: the left
// half is occupied to 100, the right half free.
std::vector<QPointF> skylinePositions(const std::vector<QSizeF>& sizes, QSizeF container, double mainAxisSpacing,
                                      double crossAxisSpacing) {
  Skyline skyline{{container.width(), 0}};
  std::vector<QPointF> positions;
  positions.reserve(sizes.size());
  for (const QSizeF& s : sizes) {
    const QPointF o = nextFreePlace(skyline, s, container.width());
    // The spacing counts as part of the card, but is cut at the container's edge, so a card in the
    // last column leaves no point beyond it.
    const double right = std::min(o.x() + s.width() + crossAxisSpacing, container.width());
    const double bottom = std::min(o.y() + s.height() + mainAxisSpacing, container.height());
    positions.push_back(o);
    auto firstAtLeast = [&](double x) {
      return static_cast<std::size_t>(
          std::ranges::find_if(skyline, [x](const QPointF& q) { return q.x() >= x; }) - skyline.begin());
    };
    const std::size_t j = firstAtLeast(o.x());
    const std::size_t k = firstAtLeast(right);
    // o.x is 0 or the x of a point, so this acts only for a card at x 0 that reaches past the
    // first point. That point becomes a zero-width segment at 0, which takes up no room.
    if (j != k && j < skyline.size() && skyline[j].x() != o.x()) skyline[j] = {o.x(), skyline[j].y()};
    if (k < skyline.size() && skyline[k].x() == right) skyline[k] = {right, bottom};
    else skyline.insert(skyline.begin() + static_cast<std::ptrdiff_t>(std::min(k, skyline.size())), {right, bottom});
    const std::size_t from = std::min(j + 1, k);
    if (from < k) skyline.erase(skyline.begin() + static_cast<std::ptrdiff_t>(from),
                                skyline.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return positions;
}

SuperGridState::SuperGridState(QObject* parent) : QObject(parent) {
  transformController_.setStartValue(0.0);
  transformController_.setEndValue(1.0);
  transformController_.setDuration(kTransformMs);
  connect(&transformController_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    transformValue_ = v.toDouble();
    ++frame_;
    emit frameChanged();
  });
  // finished comes only when a run reaches its end, not from stop(), so a run that is replaced
  // drops its callback. The callback is moved out before the call, so it runs once.
  connect(&transformController_, &QVariantAnimation::finished, this, [this] {
    if (auto done = std::exchange(transformDone_, {})) done();
  });
  // The flight runs the spring's own time; each tick reads the spring's position.
  flightController_.setStartValue(0.0);
  flightController_.setEndValue(1.0);
  flightController_.setDuration(flightMs());
  connect(&flightController_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    static const SpringSimulation spring = releaseSpring();
    // v is the fraction of the flight's time, turned into seconds for the spring. At x 0.5 a
    // flight from (30, 40) to (0, 100) is at (15, 70).
    const double x = spring.x(v.toDouble() * flightMs() / 1000.0);
    flight_ = flightFrom_ + (targetOffset_ - flightFrom_) * x;
    ++frame_;
    emit frameChanged();
  });
  reset();
}

SuperGridState::~SuperGridState() {
  // A promise destroyed unfinished would cancel its future; finishing it with false gives a
  // waiting caller an answer.
  if (dropCompleter_ && !dropCompleter_->future().isFinished()) {
    dropCompleter_->addResult(false);
    dropCompleter_->finish();
  }
}

int SuperGridState::flightMs() {
  static const int ms = releaseSpring().settleMs();
  return ms;
}

void SuperGridState::setItems(const QVariantList& items) {
  if (started_) return;
  started_ = true;
  publish(items);
}

void SuperGridState::publish(const QVariantList& items) {
  items_ = items;
  current_ = items;
  order_.resize(items_.size());
  for (int i = 0; i < static_cast<int>(order_.size()); ++i) order_[i] = i;
  emit itemsChanged();
  emit changed();
}

void SuperGridState::reset() {
  transformController_.stop();
  transformValue_ = 0;
  sizes_.assign(items_.size(), QSizeF());
  offsets_.clear();
  tweens_.clear();
  animations_.clear();
  container_ = {};
  dragIndex_ = -1;
  dragSize_ = {};
  targetOffset_ = {};
  targetPosition_ = -1;
  lastEntered_ = -1;
  ++frame_;
  emit dragChanged();
  emit frameChanged();
}

void SuperGridState::measure(const QVariantList& rects, QSizeF container) {
  container_ = container;
  sizes_.clear();
  offsets_.clear();
  for (const QVariant& r : rects) {
    const QRectF rect = r.toRectF();
    sizes_.push_back(rect.size());
    offsets_.push_back(rect.topLeft());
  }
}

QSizeF SuperGridState::sizeOf(int index) const {
  return index >= 0 && index < static_cast<int>(sizes_.size()) ? sizes_[index] : QSizeF();
}

QPointF SuperGridState::displacement(int index) const {
  const auto t = tweens_.find(index);
  if (t == tweens_.end()) return {};
  const auto a = animations_.find(index);
  const QPointF begin = a == animations_.end() ? QPointF() : a->second;
  return begin + (t->second.end - begin) * transformValue_;
}

void SuperGridState::handleAdd(const QVariant& item) {
  QVariantList next = items_;
  next.append(item);
  publish(next);
}

void SuperGridState::dragStarted(int index, const QVariantList& rects, QSizeF container) {
  if (index < 0 || index >= length()) return;
  // Comes before measure, since reset clears the sizes and offsets that measure fills.
  reset();
  measure(rects, container);
  if (index >= static_cast<int>(offsets_.size())) return;
  dragIndex_ = index;
  dragSize_ = sizeOf(index);
  targetPosition_ = index;
  targetOffset_ = offsets_[index];
  emit dragChanged();
}

void SuperGridState::dragMoved(QPointF pointer) {
  if (dragIndex_ < 0) return;
  int hit = -1;
  for (int q = 0; q < static_cast<int>(offsets_.size()); ++q) {
    if (QRectF(offsets_[q] + displacement(q), sizes_[q]).contains(pointer)) {
      hit = q;
      break;
    }
  }
  // Moving on within one card does not restart its delay; leaving the cards sets lastEntered_ to
  // -1, so coming back counts as a new entry.
  if (hit != lastEntered_ && hit >= 0) dragEntered(hit);
  lastEntered_ = hit;
}

void SuperGridState::dragEntered(int index) {
  QPointer<SuperGridState> self(this);
  common::debouncer().call(enums::FunctionTag::handleWill, [self, index] {
    if (self) self->handleWill(index);
  });
}

void SuperGridState::handleWill(int index) {
  if (dragIndex_ < 0 || dragIndex_ >= static_cast<int>(offsets_.size())) return;
  const auto at = std::ranges::find(order_, index);
  if (at == order_.end()) return;
  const int p = static_cast<int>(at - order_.begin());
  const int c = targetPosition_;
  if (p == c) return;
  order_ = hoverOrder(order_, p, c, dragIndex_);
  targetPosition_ = p;
  emit dragChanged();
  transform({});
}

void SuperGridState::transform(std::function<void()> then) {
  std::vector<QSizeF> sizes;
  sizes.reserve(order_.size());
  for (int q : order_) sizes.push_back(sizeOf(q));
  const std::vector<QPointF> positions = skylinePositions(sizes, container_, mainSpacing_, crossSpacing_);
  std::map<int, Tween> tweens;
  std::map<int, QPointF> animations;
  for (std::size_t p = 0; p < order_.size(); ++p) {
    const int q = order_[p];
    const QPointF offset = q < static_cast<int>(offsets_.size()) ? offsets_[q] : QPointF();
    const QPointF end = positions[p] - offset;
    const auto previous = tweens_.find(q);
    tweens[q] = {previous == tweens_.end() ? QPointF() : previous->second.end, end};
    // Reads the old tweens and transformValue_, so it has to come before both are replaced below.
    // The new run then starts where the card is seen now, without a jump, even in the middle of a
    // run.
    animations[q] = displacement(q);
  }
  tweens_ = std::move(tweens);
  animations_ = std::move(animations);
  if (targetPosition_ >= 0 && targetPosition_ < static_cast<int>(positions.size())) {
    targetOffset_ = positions[targetPosition_];
    emit dragChanged();
  }
  transformDone_ = std::move(then);
  transformController_.stop();
  transformValue_ = 0;
  transformController_.start();
}

void SuperGridState::dragEnded(QPointF releasePoint) {
  if (dragIndex_ < 0) return;
  std::vector<QVariant> list(items_.begin(), items_.end());
  list = moveEntry(std::move(list), dragIndex_, targetPosition_);
  const QVariantList next(list.begin(), list.end());
  current_ = next;
  // A hover decision still pending would move the target under the flight.
  common::debouncer().cancel();
  if (targetPosition_ < 0) return;
  flightFrom_ = releasePoint;
  flight_ = releasePoint;
  dropping_ = true;
  if (dropCompleter_ && !dropCompleter_->future().isFinished()) dropCompleter_->finish();
  dropCompleter_ = std::make_shared<QPromise<bool>>();
  dropCompleter_->start();
  emit dragChanged();
  // The preview still running goes on under the flight.
  QObject* guard = new QObject(this);
  connect(&flightController_, &QVariantAnimation::finished, guard, [this, guard, next] {
    delete guard;
    flight_ = targetOffset_;  // settled: within the spring's tolerance of its end
    dropCompleter_->addResult(true);
    dropCompleter_->finish();
    dropping_ = false;
    // The tweens are keyed by the old indexes, so they go before publish lets bindings read the
    // new list.
    tweens_.clear();
    animations_.clear();
    publish(next);
    reset();
  });
  flightController_.stop();
  flightController_.start();
}

void SuperGridState::deleteCard(int index, const QVariantList& rects, QSizeF container) {
  if (index < 0 || index >= length()) return;
  measure(rects, container);
  // The remaining cards close up in order_ while items_ keeps the deleted one, so the indexes
  // still fit the measured rectangles during the slide.
  std::erase(order_, index);
  QPointer<SuperGridState> self(this);
  transform([self, index] {
    if (!self) return;
    QVariantList next = self->items_;
    next.removeAt(index);
    self->publish(next);
    self->reset();
  });
}

QFuture<bool> SuperGridState::isTransformCompleter() const {
  if (dropCompleter_) return dropCompleter_->future();
  auto promise = std::make_shared<QPromise<bool>>();
  promise->start();
  // The lambda's copy keeps the promise alive until the next turn of the event loop finishes it.
  QTimer::singleShot(0, [promise] {
    promise->addResult(true);
    promise->finish();
  });
  return promise->future();
}

void SuperGridState::whenTransformed(const QJSValue& callback) {
  isTransformCompleter().then(this, [callback](bool done) mutable {
    if (callback.isCallable()) callback.call({QJSValue(done)});
  });
}

}  // namespace app::widgets
