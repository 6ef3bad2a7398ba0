#pragma once

// The HSV colour picker: a ring of hues around a square of saturation (left
// to right) and value (bottom to top). `PaletteState` holds the colour being
// edited and turns pointer positions into hue, saturation and value;
// `PaletteLayer` draws one of its four layers.

#include <QColor>
#include <QPointF>
#include <QPointer>
#include <QQuickPaintedItem>

namespace app::widgets {

/// The picker's geometry in a box of w x h.
struct PaletteGeometry {
  double side = 0;         // min(w, h)
  QPointF centre;          // (w/2, h/2)
  double innerRadius = 0;  // the ring's inner edge: side/2 - 20
  double midRadius = 0;    // the ring's centre line: side/2 - 10
  double outerRadius = 0;  // side/2
  double halfSide = 0;     // the square's half side: (side/2 - 28) / sqrt(2)
};
inline constexpr double kPaletteTrackWidth = 20;
inline constexpr double kPaletteGap = 8;
inline constexpr double kPaletteCornerRadius = 4;
PaletteGeometry paletteGeometry(double width, double height);

/// centre + radius x (cos angle, sin angle).
QPointF hueToVector(QPointF centre, double angleRadians, double radius);
/// The hue in degrees (0 to below 360) of an offset from the centre; y grows downward.
double vectorToHue(QPointF offset);

class PaletteState : public QObject {
  Q_OBJECT
  /// The colour being edited (the caller's value); the picker never changes its alpha.
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(double hue READ hue NOTIFY hsvChanged)
  Q_PROPERTY(double saturation READ saturation NOTIFY hsvChanged)
  Q_PROPERTY(double value READ value NOTIFY hsvChanged)
  Q_PROPERTY(double width READ width WRITE setWidth NOTIFY geometryChanged)
  Q_PROPERTY(double height READ height WRITE setHeight NOTIFY geometryChanged)
  Q_PROPERTY(double halfSide READ halfSide NOTIFY geometryChanged)
  Q_PROPERTY(double midRadius READ midRadius NOTIFY geometryChanged)

 public:
  using QObject::QObject;
  QColor color() const { return color_; }
  /// The first colour given fills hue, saturation and value; later ones only replace the colour.
  void setColor(const QColor& color);
  double hue() const { return hue_; }
  double saturation() const { return saturation_; }
  double value() const { return value_; }
  double width() const { return width_; }
  double height() const { return height_; }
  void setWidth(double w);
  void setHeight(double h);
  PaletteGeometry geometry() const { return paletteGeometry(width_, height_); }
  double halfSide() const { return geometry().halfSide; }
  double midRadius() const { return geometry().midRadius; }
  bool inSquare() const { return square_; }
  bool onRing() const { return ring_; }

  /// Pointer positions relative to the box's top-left corner.
  Q_INVOKABLE void start(QPointF position);
  Q_INVOKABLE void update(QPointF position);
  Q_INVOKABLE void end();

 signals:
  void colorChanged();
  void hsvChanged();
  void geometryChanged();

 private:
  QPointF fromCentre(QPointF position) const;
  void setShade(QPointF p);
  /// The pointer at `p` (relative to the centre) in the area the press started in.
  void follow(QPointF p);
  void handleChange();

  QColor color_;
  bool initialised_ = false;
  double hue_ = 0, saturation_ = 0, value_ = 0;
  double width_ = 0, height_ = 0;
  bool square_ = false, ring_ = false;
};

/// One of the four painters, reading the state.
class PaletteLayer : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(app::widgets::PaletteState* state READ state WRITE setState NOTIFY stateChanged)
  Q_PROPERTY(Layer part READ part WRITE setPart NOTIFY stateChanged)

 public:
  enum Layer { Shade, ShadeThumb, Track, TrackThumb };
  Q_ENUM(Layer)

  explicit PaletteLayer(QQuickItem* parent = nullptr);
  PaletteState* state() const { return state_; }
  void setState(PaletteState* state);
  Layer part() const { return layer_; }
  void setPart(Layer layer);
  void paint(QPainter* painter) override;

 signals:
  void stateChanged();

 private:
  QPointer<PaletteState> state_;
  Layer layer_ = Shade;
  double lastHue_ = -1, lastSaturation_ = -1, lastValue_ = -1;
};

}  // namespace app::widgets
