#pragma once

// The editable dashboard grid's decisions: the preview order while a card is
// dragged over another, the skyline placement of the preview (the same greedy
// placement as the grid layout), and `SuperGridState`, which holds the cards,
// the drag, the preview displacements and the spring of the release flight.
// The QML grid (SuperGrid.qml) lays the cards out with the spanning grid
// positioner and draws what this state says.

#include <QFuture>
#include <QJSValue>
#include <QObject>
#include <QPointF>
#include <QPromise>
#include <QRectF>
#include <QSizeF>
#include <QVariantAnimation>
#include <QVariantList>

#include <memory>
#include <optional>
#include <vector>

namespace app::widgets {

/// The order after the card previewed at position c (the dragged one) moves
/// to position p; the cards between shift by one.
std::vector<int> hoverOrder(const std::vector<int>& order, int p, int c, int dragIndex);

/// A skyline point closes the segment from the previous point's x (0 for the
/// first) to its own x, occupied up to its y.
using Skyline = std::vector<QPointF>;

/// The lowest place (leftmost on ties) where a run of segments, none higher
/// than it, is as wide as `size`; (0, infinity) when none is.
QPointF nextFreePlace(const Skyline& skyline, QSizeF size, double containerWidth);

/// Where each card goes when cards of `sizes` are placed in that order into a container.
std::vector<QPointF> skylinePositions(const std::vector<QSizeF>& sizes, QSizeF container, double mainAxisSpacing,
                                      double crossAxisSpacing);

/// `list` with the entry at `from` removed and inserted at `to`.
template <typename T>
std::vector<T> moveEntry(std::vector<T> list, int from, int to) {
  if (from < 0 || from >= static_cast<int>(list.size())) return list;
  T entry = std::move(list[from]);
  list.erase(list.begin() + from);
  to = std::clamp(to, 0, static_cast<int>(list.size()));
  list.insert(list.begin() + to, std::move(entry));
  return list;
}

class SuperGridState : public QObject {
  Q_OBJECT
  /// The cards in display order: maps with crossAxisCellCount, optionally mainAxisCellCount, and the card's own data.
  Q_PROPERTY(QVariantList items READ items WRITE setItems NOTIFY itemsChanged)
  Q_PROPERTY(QVariantList currentItems READ currentItems NOTIFY itemsChanged)
  Q_PROPERTY(int length READ length NOTIFY itemsChanged)
  Q_PROPERTY(double mainAxisSpacing MEMBER mainSpacing_ NOTIFY spacingChanged)
  Q_PROPERTY(double crossAxisSpacing MEMBER crossSpacing_ NOTIFY spacingChanged)
  Q_PROPERTY(int dragIndex READ dragIndex NOTIFY dragChanged)
  Q_PROPERTY(QSizeF dragSize READ dragSize NOTIFY dragChanged)
  Q_PROPERTY(bool dropping READ dropping NOTIFY dragChanged)
  Q_PROPERTY(int targetPosition READ targetPosition NOTIFY dragChanged)
  Q_PROPERTY(QPointF targetOffset READ targetOffset NOTIFY dragChanged)
  /// Counts animation ticks, so that bindings on the displacements re-run.
  Q_PROPERTY(int frame READ frame NOTIFY frameChanged)
  /// The dragged card's place during the release flight, relative to the grid.
  Q_PROPERTY(QPointF flight READ flight NOTIFY frameChanged)

 public:
  explicit SuperGridState(QObject* parent = nullptr);
  ~SuperGridState() override;

  QVariantList items() const { return items_; }
  /// The first list the grid is given; later lists do not reach a running grid.
  void setItems(const QVariantList& items);
  QVariantList currentItems() const { return current_; }
  int length() const { return static_cast<int>(items_.size()); }
  int dragIndex() const { return dragIndex_; }
  QSizeF dragSize() const { return dragSize_; }
  bool dropping() const { return dropping_; }
  int targetPosition() const { return targetPosition_; }
  QPointF targetOffset() const { return targetOffset_; }
  int frame() const { return frame_; }
  QPointF flight() const { return flight_; }
  const std::vector<int>& order() const { return order_; }

  /// A card's preview displacement now.
  Q_INVOKABLE QPointF displacement(int index) const;
  /// Publishes the cards followed by `item`.
  Q_INVOKABLE void handleAdd(const QVariant& item);
  /// Drag start: `rects` are the cards' rectangles relative to the grid, `container` its size.
  Q_INVOKABLE void dragStarted(int index, const QVariantList& rects, QSizeF container);
  /// The pointer, relative to the grid: entering another card schedules its hover decision.
  Q_INVOKABLE void dragMoved(QPointF pointer);
  /// A drag entering card `index`: its hover decision runs 600 ms later unless a newer entry replaces it.
  Q_INVOKABLE void dragEntered(int index);
  /// The hover decision itself.
  Q_INVOKABLE void handleWill(int index);
  /// Release with the dragged view's top-left relative to the grid.
  Q_INVOKABLE void dragEnded(QPointF releasePoint);
  /// After the card's own shrink and fade: the others slide into the gap, then the list without it is published.
  Q_INVOKABLE void deleteCard(int index, const QVariantList& rects, QSizeF container);

  /// Completes once the last release flight has ended (at once when none ran).
  QFuture<bool> isTransformCompleter() const;
  /// The same for QML: `callback(true)` once the flight has ended (the dashboard saves after it).
  Q_INVOKABLE void whenTransformed(const QJSValue& callback);
  /// The release flight's length (the spring's settling time).
  static int flightMs();

 signals:
  void itemsChanged();
  /// The change callback: every new list, the first included.
  void changed();
  void spacingChanged();
  void dragChanged();
  void frameChanged();

 private:
  void publish(const QVariantList& items);
  void reset();
  void measure(const QVariantList& rects, QSizeF container);
  QSizeF sizeOf(int index) const;
  /// Runs the preview placement and animates every card to its place; `then` runs when done.
  void transform(std::function<void()> then);

  QVariantList items_, current_;
  bool started_ = false;
  double mainSpacing_ = 0, crossSpacing_ = 0;
  std::vector<int> order_;
  QSizeF container_;
  std::vector<QSizeF> sizes_;
  std::vector<QPointF> offsets_;
  int targetPosition_ = -1;
  QPointF targetOffset_;
  int dragIndex_ = -1;
  QSizeF dragSize_;
  bool dropping_ = false;
  int lastEntered_ = -1;
  struct Tween {
    QPointF begin, end;
  };
  std::map<int, Tween> tweens_;       // per card: the displacement's last tween
  std::map<int, QPointF> animations_;  // per card: where its displacement started this run
  double transformValue_ = 0;
  // Children of the state, so that whatever walks the scene sees them run.
  QVariantAnimation transformController_{this};
  QVariantAnimation flightController_{this};
  std::function<void()> transformDone_;
  QPointF flightFrom_;
  QPointF flight_;
  int frame_ = 0;
  std::shared_ptr<QPromise<bool>> dropCompleter_;
};

}  // namespace app::widgets
