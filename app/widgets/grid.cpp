/*
 * Places children into columns by tracking how far down each column is filled. Property setters,
 * child changes and width changes only request a polish; Qt then calls updatePolish, which does
 * the work once for several requests. That method collects the visible children, passes their
 * spans to layoutGrid and writes the cells back as positions and sizes. layoutGrid in turn asks
 * gridOrigin for each child's place and raises the columns it covers.
 */
#include "app/widgets/grid.h"

#include <QQmlEngine>

#include <algorithm>
#include <limits>

namespace app::widgets {
namespace {

// Offsets closer than this count as level.
constexpr double kTolerance = 1.0000000001;

bool level(double a, double b) { return std::abs(a - b) < kTolerance; }

}  // namespace

// Tries each column's offset as a height and looks for `span` adjacent columns filled no further
// than that. For {0, 30, 0} and span 2, height 0 finds no pair, so the answer is column 0 at 30.
// The span must lie between 1 and the column count, or the offset stays infinite.
GridOrigin gridOrigin(const std::vector<double>& columnOffsets, int span) {
  const int n = static_cast<int>(columnOffsets.size());
  GridOrigin best{0, std::numeric_limits<double>::infinity()};
  for (int i = 0; i < n; ++i) {
    const double v = columnOffsets[i];
    // A height must beat the best by more than the tolerance, which keeps the leftmost of level
    // places.
    if (v > best.offset || level(v, best.offset)) continue;
    int run = 0, start = 0;
    for (int j = 0; j < n; ++j) {
      // Too few columns are left to complete the run.
      if (n - j < span - run) break;
      if (columnOffsets[j] < v || level(columnOffsets[j], v)) {
        if (++run == span) {
          best = {start, v};
          break;
        }
      } else {
        run = 0;
        start = j + 1;
      }
    }
  }
  return best;
}

GridPlacement layoutGrid(double width, int crossAxisCount, double mainAxisSpacing, double crossAxisSpacing,
                         const std::vector<GridChild>& children,
                         const std::function<double(std::size_t, double)>& heightOf) {
  // At least one column keeps the division below valid and gives max_element something to read.
  const int n = std::max(crossAxisCount, 1);
  // A unit is one column plus the gap after it. The last column has no gap, so one spacing is
  // added first: width 300, 3 columns and spacing 10 give 103.33, and a single cell is 93.33 wide.
  const double unit = (width + crossAxisSpacing) / n;
  std::vector<double> offsets(n, 0.0);
  GridPlacement out;
  out.cells.reserve(children.size());
  for (std::size_t k = 0; k < children.size(); ++k) {
    const GridChild& child = children[k];
    const int span = std::clamp(child.crossAxisCellCount.value_or(1), 1, n);
    const double w = span * unit - crossAxisSpacing;
    const double h = child.mainAxisCellCount ? *child.mainAxisCellCount * unit - mainAxisSpacing
                                             : (heightOf ? heightOf(k, w) : 0.0);
    const GridOrigin origin = gridOrigin(offsets, span);
    out.cells.push_back({origin.column * unit, origin.offset, w, h});
    // The covered columns all move to the same offset, including a gap for the next child; the
    // natural height takes the last gap off again.
    for (int c = origin.column; c < origin.column + span; ++c) offsets[c] = origin.offset + h + mainAxisSpacing;
  }
  out.naturalWidth = width;
  out.naturalHeight = *std::ranges::max_element(offsets) - mainAxisSpacing;
  return out;
}

void GridItemAttached::setCrossAxisCellCount(int n) {
  if (n == cross_) return;
  cross_ = n;
  emit changed();
}

void GridItemAttached::setMainAxisCellCount(int n) {
  if (n == main_) return;
  main_ = n;
  emit changed();
}

GridLayout::GridLayout(QQuickItem* parent) : QQuickItem(parent) {}

void GridLayout::setCrossAxisCount(int n) {
  if (n == count_) return;
  count_ = n;
  polish();
  emit layoutChanged();
}

void GridLayout::setMainAxisSpacing(double v) {
  if (v == mainSpacing_) return;
  mainSpacing_ = v;
  polish();
  emit layoutChanged();
}

void GridLayout::setCrossAxisSpacing(double v) {
  if (v == crossSpacing_) return;
  crossSpacing_ = v;
  polish();
  emit layoutChanged();
}

void GridLayout::watch(QQuickItem* child) {
  // Passing true creates the attached object if the child has none yet, so a count set later still
  // triggers a layout.
  auto* attached = qobject_cast<GridItemAttached*>(qmlAttachedPropertiesObject<GridItem>(child, true));
  if (attached) connect(attached, &GridItemAttached::changed, this, &QQuickItem::polish, Qt::UniqueConnection);
  // Children that decide their height are measured by their implicit height.
  connect(child, &QQuickItem::implicitHeightChanged, this, &QQuickItem::polish, Qt::UniqueConnection);
  connect(child, &QQuickItem::visibleChanged, this, &QQuickItem::polish, Qt::UniqueConnection);
}

void GridLayout::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemChildAddedChange) {
    watch(data.item);
    polish();
  } else if (change == ItemChildRemovedChange) {
    disconnect(data.item, nullptr, this, nullptr);
    polish();
  }
  QQuickItem::itemChange(change, data);
}

void GridLayout::geometryChange(const QRectF& next, const QRectF& old) {
  QQuickItem::geometryChange(next, old);
  // A height change must not polish: updatePolish sets the implicit height, which can change the
  // height itself.
  if (next.width() != old.width()) polish();
}

void GridLayout::updatePolish() {
  ++layouts_;
  std::vector<QQuickItem*> items;
  std::vector<GridChild> children;
  for (QQuickItem* item : childItems()) {
    // A Repeater is the parent of its delegates, not a cell.
    if (!item->isVisible() || item->inherits("QQuickRepeater")) continue;
    auto* attached = qobject_cast<GridItemAttached*>(qmlAttachedPropertiesObject<GridItem>(item, false));
    GridChild c;
    if (attached) {
      c.crossAxisCellCount = attached->crossAxisCellCount();
      // A count of 0 or less stays empty, which makes layoutGrid ask for the implicit height.
      if (attached->mainAxisCellCount() > 0) c.mainAxisCellCount = attached->mainAxisCellCount();
    }
    items.push_back(item);
    children.push_back(c);
  }
  // The index k counts visible cells, not childItems, so items and children must be filled in
  // step.
  const GridPlacement p = layoutGrid(width(), count_, mainSpacing_, crossSpacing_, children,
                                     [&](std::size_t k, double) { return items[k]->implicitHeight(); });
  for (std::size_t k = 0; k < items.size(); ++k) {
    const GridCell& cell = p.cells[k];
    items[k]->setPosition({cell.x, cell.y});
    items[k]->setSize({cell.width, cell.height});
  }
  // Without children the natural height is minus the spacing, hence the floor at 0.
  const double natural = std::max(p.naturalHeight, 0.0);
  setImplicitHeight(natural);
  // Without an explicit height the item follows its implicit height, so it can't overflow.
  const bool overflow = heightValid() && height() < natural;
  setClip(overflow);
  if (overflow != overflow_) {
    overflow_ = overflow;
    emit layoutChanged();
  }
}

}  // namespace app::widgets
