#include "app/widgets/donut.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "app/common/base/num.h"

namespace app::widgets {

std::size_t DonutChartData::hash() const {
  const std::size_t a = std::hash<double>{}(value_);
  return a ^ (std::hash<common::Argb>{}(color_) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

QString DonutChartData::toString() const {
  // Reals print with a fraction, as "2.0".
  QString v = QString::number(value_, 'g', 17);
  if (std::isfinite(value_) && !v.contains('.') && !v.contains('e')) v += QStringLiteral(".0");
  return QStringLiteral("DonutChartData{_value: %1}").arg(v);
}

namespace {

double logScale(double x) { return x >= 0.1 ? std::log10(x) + 1 : 0; }
double expTransform(double y) { return y <= 0 ? 0 : std::pow(10, y - 1); }

}  // namespace

std::vector<DonutChartData> interpolatedData(const std::vector<DonutChartData>& from,
                                             const std::vector<DonutChartData>& to, double progress) {
  std::vector<DonutChartData> out;
  out.reserve(to.size());
  for (std::size_t i = 0; i < to.size() && i < from.size(); ++i) {
    const double o = logScale(from[i].value()), v = logScale(to[i].value());
    out.emplace_back(expTransform(o + (v - o) * progress), to[i].color());
  }
  return out;
}

DonutLayout donutLayout(double width, double height, double textScale, const std::vector<DonutChartData>& from,
                        const std::vector<DonutChartData>& to, double progress) {
  DonutLayout l;
  l.centre = {width / 2, height / 2};
  l.stroke = common::ap(10, textScale);
  const double r = std::min(width / 2, height / 2);
  l.diameter = (r - l.stroke / 2) * 2;
  l.gap = 2 * 1.2 * std::asin(std::clamp(l.stroke / l.diameter, -1.0, 1.0));
  const std::vector<DonutChartData> drawn = from.size() == to.size() ? interpolatedData(from, to, progress) : to;
  double total = 0;
  for (const DonutChartData& d : drawn) total += d.value();
  if (!(total > 0)) return l;
  const double n = static_cast<double>(drawn.size());
  double start = l.gap / 2 - std::numbers::pi / 2;
  for (const DonutChartData& d : drawn) {
    const double sweep = d.value() / total * (2 * std::numbers::pi - n * l.gap);
    if (sweep <= 0) continue;
    l.arcs.push_back({start, sweep, d.color()});
    start += sweep + l.gap;
  }
  return l;
}

double donutArcShift(const DonutLayout& a, const DonutLayout& b) {
  constexpr double kOtherwise = std::numeric_limits<double>::infinity();
  if (a.centre != b.centre || a.stroke != b.stroke || a.diameter != b.diameter || a.arcs.size() != b.arcs.size())
    return kOtherwise;
  // Angles in radians times the radius: the distance an arc end moves.
  const double radius = b.diameter / 2;
  double shift = 0;
  for (std::size_t i = 0; i < a.arcs.size(); ++i) {
    const DonutArc &x = a.arcs[i], &y = b.arcs[i];
    if (x.color != y.color) return kOtherwise;
    shift = std::max({shift, std::abs(x.start - y.start) * radius,
                      std::abs(x.start + x.sweep - y.start - y.sweep) * radius});
  }
  return shift;
}

bool donutDrawsOtherwise(const DonutLayout& a, const DonutLayout& b) { return donutArcShift(a, b) >= 0.25; }

DonutChart::DonutChart(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setDuration(300);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toDouble();
    emit progressChanged();
    repaintIfMoved();
  });
}

void DonutChart::repaintIfMoved() {
  DonutLayout now = layout();
  // While the ring glides, a frame is due each whole pixel its arcs move, so that a glide of a
  // few pixels draws a few frames and not one at the display's rate (each redraws the whole
  // window); the glide's last step, and any change at rest, draw as soon as they are visible.
  const bool gliding = progress_ < 1 && animation_.state() == QAbstractAnimation::Running;
  if (repaints_ > 0 && (gliding ? donutArcShift(drawn_, now) < kGlideStep : !donutDrawsOtherwise(drawn_, now))) return;
  drawn_ = std::move(now);
  ++repaints_;
  update();
}

void DonutChart::geometryChange(const QRectF& now, const QRectF& was) {
  QQuickPaintedItem::geometryChange(now, was);
  if (now.size() != was.size()) repaintIfMoved();
}

void DonutChart::setSegments(const QVariantList& segments) {
  std::vector<DonutChartData> next;
  for (const QVariant& s : segments) {
    const QVariantMap m = s.toMap();
    next.emplace_back(m.value("value").toDouble(), m.value("color").value<QColor>().rgba());
  }
  // The list in force again: nothing to draw, and a running animation carries on towards it.
  if (!first_ && next == data_) return;
  segments_ = segments;
  // The first list is also the old one; each later one restarts the animation from it,
  // unless its arc ends would move less than kAnimatedShift pixels from the last frame:
  // then it stands at the new list at once (one frame when they move at all), as a
  // running animation asks for frames at the display's rate even when it draws nothing,
  // and a glide of a pixel or two cannot be seen.
  const bool moves = !first_ && (repaints_ == 0 || donutArcShift(drawn_, donutLayout(width(), height(), textScale_,
                                                                                  next, next, 1)) >= kAnimatedShift);
  old_ = first_ || !moves ? next : data_;
  data_ = std::move(next);
  if (moves) {
    animation_.stop();
    progress_ = 0;
    animation_.start();
  } else if (progress_ != 1 || animation_.state() != QAbstractAnimation::Stopped) {
    // The ring stands at the new list, the first one included.
    animation_.stop();
    progress_ = 1;
    emit progressChanged();
  }
  first_ = false;
  emit segmentsChanged();
  repaintIfMoved();
}

void DonutChart::setTextScale(double scale) {
  if (scale == textScale_) return;
  textScale_ = scale;
  emit textScaleChanged();
  repaintIfMoved();
}

void DonutChart::setDuration(int ms) {
  if (ms == duration_) return;
  duration_ = ms;
  emit durationChanged();
}

void DonutChart::jumpTo(double progress) {
  animation_.stop();
  progress_ = progress;
  emit progressChanged();
  repaintIfMoved();
}

DonutLayout DonutChart::layout() const { return donutLayout(width(), height(), textScale_, old_, data_, progress_); }

void DonutChart::paint(QPainter* p) {
  const DonutLayout& l = drawn_;
  p->setRenderHint(QPainter::Antialiasing);
  const double r = l.diameter / 2;
  const QRectF circle(l.centre - QPointF(r, r), QSizeF(l.diameter, l.diameter));
  for (const DonutArc& arc : l.arcs) {
    QPen pen(QColor::fromRgba(arc.color), l.stroke);
    pen.setCapStyle(Qt::RoundCap);
    p->setPen(pen);
    // Qt's angles run anticlockwise in 1/16 degree.
    const double toQt = -180 / std::numbers::pi * 16;
    p->drawArc(circle, static_cast<int>(std::lround(arc.start * toQt)), static_cast<int>(std::lround(arc.sweep * toQt)));
  }
}

}  // namespace app::widgets
