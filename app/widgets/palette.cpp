/*
 * Converts between pointer positions and hue, saturation and value, and paints the picker from
 * them. A press fixes which area the drag belongs to, later moves change only that area's values,
 * and each change is announced before the resulting colour is stored. The layers listen to that
 * signal and compare the state with the values they last painted. Pointer handling and painting
 * use the same geometry function, so thumbs land under the pointer only while state and layers
 * have the same size.
 */
#include "app/widgets/palette.h"

#include <QConicalGradient>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace app::widgets {

// All radii derive from the shorter side. For a box of 256 x 256 the ring runs from 108 to 128
// with its centre line at 118, and the half side is 100 / sqrt(2), about 70.7, which puts the
// square's corners 8 inside the ring.
PaletteGeometry paletteGeometry(double width, double height) {
  PaletteGeometry g;
  g.side = std::min(width, height);
  g.centre = {width / 2, height / 2};
  g.outerRadius = g.side / 2;
  g.innerRadius = g.side / 2 - kPaletteTrackWidth;
  g.midRadius = g.side / 2 - kPaletteTrackWidth / 2;
  g.halfSide = (g.innerRadius - kPaletteGap) / std::numbers::sqrt2;
  return g;
}

QPointF hueToVector(QPointF centre, double angleRadians, double radius) {
  return centre + radius * QPointF(std::cos(angleRadians), std::sin(angleRadians));
}

double vectorToHue(QPointF offset) {
  // atan2 gives -180 to 180; adding 360 before the remainder removes the negative half. An offset
  // straight up, (0, -10), is -90 and becomes 270.
  return std::fmod(std::atan2(offset.y(), offset.x()) * 180 / std::numbers::pi + 360, 360);
}

void PaletteState::setColor(const QColor& color) {
  // Hue, saturation and value are not derived again from later colours, since a grey or black
  // carries no hue and the ring's thumb would lose its place.
  if (!initialised_) {
    initialised_ = true;
    const QColor hsv = color.toHsv();
    // Qt reports hue -1 for a colour without one; it becomes 0 here.
    hue_ = std::max(0.0, static_cast<double>(hsv.hsvHueF()) * 360);
    saturation_ = hsv.hsvSaturationF();
    value_ = hsv.valueF();
    emit hsvChanged();
  }
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
}

void PaletteState::setWidth(double w) {
  if (w == width_) return;
  width_ = w;
  emit geometryChanged();
}

void PaletteState::setHeight(double h) {
  if (h == height_) return;
  height_ = h;
  emit geometryChanged();
}

QPointF PaletteState::fromCentre(QPointF position) const { return position - QPointF(width_ / 2, height_ / 2); }

void PaletteState::setShade(QPointF p) {
  const double h = geometry().halfSide;
  // Clamping lets a drag run past the square's edge and hold the limit. With a half side of 50,
  // the offset (25, -50) gives saturation 0.75 and value 1.
  saturation_ = std::clamp(0.5 + p.x() / (2 * h), 0.0, 1.0);
  value_ = std::clamp(0.5 - p.y() / (2 * h), 0.0, 1.0);
}

void PaletteState::start(QPointF position) {
  const QPointF p = fromCentre(position);
  const PaletteGeometry g = geometry();
  const double d = std::hypot(p.x(), p.y());
  // A press outside both areas leaves both flags false, so the moves after it change nothing until
  // the next `start`.
  square_ = std::abs(p.x()) < g.halfSide && std::abs(p.y()) < g.halfSide;
  ring_ = d >= g.innerRadius && d <= g.innerRadius + kPaletteTrackWidth;
  follow(p);
}

void PaletteState::update(QPointF position) { follow(fromCentre(position)); }

void PaletteState::follow(QPointF p) {
  // The square wins over the ring; a drag keeps to the area it started in.
  if (square_) {
    ring_ = false;
    setShade(p);
  } else if (ring_) {
    // Only the angle counts, so the pointer may leave the ring during the drag.
    hue_ = vectorToHue(p);
  } else {
    return;
  }
  handleChange();
}

void PaletteState::end() { square_ = ring_ = false; }

void PaletteState::handleChange() {
  // Sent even if the colour stays equal: at value 0 every hue is black, yet the ring's thumb has
  // to move.
  emit hsvChanged();
  // The alpha comes from the current colour. toRgb() matters for the comparison below, because
  // QColor treats equal colours in different specs as unequal.
  const QColor next = QColor::fromHsvF(static_cast<float>(hue_ / 360), static_cast<float>(saturation_),
                                       static_cast<float>(value_), color_.alphaF()).toRgb();
  if (next == color_) return;
  color_ = next;
  emit colorChanged();
}

PaletteLayer::PaletteLayer(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void PaletteLayer::setState(PaletteState* state) {
  if (state == state_) return;
  // Without this the former state would go on triggering repaints of this layer.
  if (state_) disconnect(state_, nullptr, this, nullptr);
  state_ = state;
  if (state_) {
    // Each layer repaints only when what it shows changes; the ring never does.
    connect(state_, &PaletteState::hsvChanged, this, [this] {
      // The last values are written by `paint`, not here, so a change keeps counting until it is
      // drawn. They start at -1, which no hue, saturation or value takes.
      const bool hue = state_->hue() != lastHue_;
      const bool shade = state_->saturation() != lastSaturation_ || state_->value() != lastValue_;
      if ((layer_ == Shade && (hue || shade)) || (layer_ == ShadeThumb && shade) || (layer_ == TrackThumb && hue))
        update();
    });
  }
  update();
  emit stateChanged();
}

void PaletteLayer::setPart(Layer layer) {
  if (layer == layer_) return;
  layer_ = layer;
  update();
  emit stateChanged();
}

namespace {

void paintThumb(QPainter* p, QPointF at, double radius) {
  p->setBrush(Qt::NoBrush);
  // The white stroke covers the middle of the wider black one, leaving a black edge of 1 on each
  // side.
  p->setPen(QPen(Qt::black, 5));
  p->drawEllipse(at, radius, radius);
  p->setPen(QPen(Qt::white, 3));
  p->drawEllipse(at, radius, radius);
}

}  // namespace

void PaletteLayer::paint(QPainter* p) {
  if (!state_) return;
  p->setRenderHint(QPainter::Antialiasing);
  const PaletteGeometry g = paletteGeometry(width(), height());
  const double hue = state_->hue(), sat = state_->saturation(), val = state_->value();
  lastHue_ = hue;
  lastSaturation_ = sat;
  lastValue_ = val;
  switch (layer_) {
    case Shade: {
      const QRectF square(g.centre - QPointF(g.halfSide, g.halfSide), QSizeF(2 * g.halfSide, 2 * g.halfSide));
      QPainterPath path;
      path.addRoundedRect(square, kPaletteCornerRadius, kPaletteCornerRadius);
      // Two fills build the shade: white to the pure hue across, then transparent to black
      // downward. The top right corner is the pure hue and the whole bottom edge is black.
      QLinearGradient across(square.topLeft(), square.topRight());
      across.setColorAt(0, Qt::white);
      across.setColorAt(1, QColor::fromHsvF(static_cast<float>(hue / 360), 1, 1));
      p->fillPath(path, across);
      QLinearGradient down(square.topLeft(), square.bottomLeft());
      down.setColorAt(0, Qt::transparent);
      down.setColorAt(1, Qt::black);
      p->fillPath(path, down);
      break;
    }
    case ShadeThumb:
      // The inverse of `setShade`: saturation 0.75 lies half a half side right of the centre,
      // value 1 on the top edge.
      paintThumb(p, {g.centre.x() + (2 * sat - 1) * g.halfSide, g.centre.y() + (1 - 2 * val) * g.halfSide}, 12);
      break;
    case Track: {
      // One arc per degree; Qt counts angles anticlockwise in 1/16 degree, the
      // ring clockwise as on screen, so the signs flip.
      const QRectF circle(g.centre - QPointF(g.midRadius, g.midRadius), QSizeF(2 * g.midRadius, 2 * g.midRadius));
      for (int i = 0; i < 360; ++i) {
        QPen pen(QColor::fromHsvF(static_cast<float>(i / 360.0), 1, 1), kPaletteTrackWidth);
        // Qt's default square cap would extend each arc by half the pen's width, 10, over its
        // neighbours.
        pen.setCapStyle(Qt::FlatCap);
        p->setPen(pen);
        // Each arc spans 1.5 degrees at steps of one, so neighbours overlap and no gaps show
        // between them.
        p->drawArc(circle, static_cast<int>(std::lround(-(i - 0.5) * 16)), static_cast<int>(std::lround(1.5 * 16)));
      }
      break;
    }
    case TrackThumb:
      paintThumb(p, hueToVector(g.centre, (hue + 360) * std::numbers::pi / 180, g.midRadius), 14);
      break;
  }
}

}  // namespace app::widgets
