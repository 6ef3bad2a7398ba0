#pragma once

// The donut chart: a ring split into segments in proportion to their values,
// with gaps and rounded ends, animating between two sets of values on a
// logarithmic scale. `donutLayout` is the geometry as a pure function;
// `DonutChart` draws it and owns its 300 ms animation.

#include <QColor>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariantAnimation>

#include <cstddef>
#include <vector>

#include "app/common/color.h"

namespace app::widgets {

/// A segment's weight and colour; the weight is the value plus one, so that a
/// zero value still gets a segment.
class DonutChartData {
 public:
  DonutChartData(double value, common::Argb color) : value_(value + 1), color_(color) {}
  double value() const { return value_; }
  common::Argb color() const { return color_; }
  bool operator==(const DonutChartData&) const = default;
  std::size_t hash() const;
  QString toString() const;

 private:
  double value_;
  common::Argb color_;
};

/// The drawn data between `from` and `to` at progress p, each weight moving on a log scale.
std::vector<DonutChartData> interpolatedData(const std::vector<DonutChartData>& from,
                                             const std::vector<DonutChartData>& to, double progress);

struct DonutArc {
  double start = 0;  // radians, clockwise from 3 o'clock
  double sweep = 0;
  common::Argb color = 0;
};

struct DonutLayout {
  QPointF centre;
  double stroke = 0;
  double diameter = 0;  // of the stroke's centre line
  double gap = 0;       // radians
  std::vector<DonutArc> arcs;
};

/// The chart's arcs in a w x h canvas at a text scale.
DonutLayout donutLayout(double width, double height, double textScale, const std::vector<DonutChartData>& from,
                        const std::vector<DonutChartData>& to, double progress);

/// Whether `b` draws visibly otherwise than `a`: another size, stroke, arc
/// count or colour, or an arc end moved by a quarter of a pixel or more
/// along the ring.
bool donutDrawsOtherwise(const DonutLayout& a, const DonutLayout& b);

/// How far (in pixels along the ring) the farthest arc end of `b` lies from
/// where `a` draws it; infinite for another size, stroke, arc count or colour.
double donutArcShift(const DonutLayout& a, const DonutLayout& b);

class DonutChart : public QQuickPaintedItem {
  Q_OBJECT
  /// The segments: a list of {value, color}; an assignment of the values and
  /// colours in force does nothing (no signal, no frame, and a running
  /// animation runs on); one whose arc ends
  /// move less than `kAnimatedShift` pixels from the last frame starts no
  /// animation (it draws one frame when they move visibly at all); any other
  /// restarts the animation, which draws a frame each `kGlideStep` the ring moves, and its end.
  Q_PROPERTY(QVariantList segments READ segments WRITE setSegments NOTIFY segmentsChanged)
  Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY textScaleChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)

 public:
  static constexpr double kAnimatedShift = 2;
  /// How far (pixels) the arcs move between two frames of a glide, its last frame aside.
  static constexpr double kGlideStep = 1;

  explicit DonutChart(QQuickItem* parent = nullptr);
  QVariantList segments() const { return segments_; }
  void setSegments(const QVariantList& segments);
  double textScale() const { return textScale_; }
  void setTextScale(double scale);
  double progress() const { return progress_; }
  /// Callers pass 300 ms; the animation always runs 300 ms.
  int duration() const { return duration_; }
  void setDuration(int ms);
  /// Stops the animation at a progress (for tests and pictures).
  Q_INVOKABLE void jumpTo(double progress);
  DonutLayout layout() const;
  void paint(QPainter* painter) override;
  /// Frames asked for since creation (for tests).
  int repaints() const { return repaints_; }

 signals:
  void segmentsChanged();
  void textScaleChanged();
  void progressChanged();
  void durationChanged();

 protected:
  void geometryChange(const QRectF& now, const QRectF& was) override;

 private:
  // Asks for a frame when the ring would draw otherwise than the last one.
  void repaintIfMoved();

  QVariantList segments_;
  DonutLayout drawn_;  // what the last frame asked for shows
  int repaints_ = 0;
  std::vector<DonutChartData> old_, data_;
  bool first_ = true;
  double textScale_ = 1;
  double progress_ = 0;
  int duration_ = 300;
  QVariantAnimation animation_{this};  // a child, so that whatever walks the scene sees it run
};

}  // namespace app::widgets
