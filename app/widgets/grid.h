#pragma once

// The app's column grid: children are placed one after another into the
// lowest free place wide enough for their span; fixed-height children are
// measured in square cells. `layoutGrid` is the placement as a pure function;
// `GridLayout` applies it to the children of a Qt Quick item, which carry
// their spans in the attached `GridItem` properties.

#include <QQuickItem>

#include <functional>
#include <optional>
#include <vector>

namespace app::widgets {

/// One child as the layout sees it.
struct GridChild {
  std::optional<int> crossAxisCellCount;  // none counts as 1
  std::optional<int> mainAxisCellCount;   // none: the child decides its height
};

/// Where a child went and how big it is.
struct GridCell {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const GridCell&) const = default;
};

struct GridPlacement {
  std::vector<GridCell> cells;
  double naturalWidth = 0;
  double naturalHeight = 0;
};

/// The column and offset where a child spanning `span` columns goes.
struct GridOrigin {
  int column = 0;
  double offset = 0;
  bool operator==(const GridOrigin&) const = default;
};
GridOrigin gridOrigin(const std::vector<double>& columnOffsets, int span);

/// Lays out `children` in a grid `width` wide with `crossAxisCount` columns.
/// `heightOf` gives the height of a child without a main-axis count when laid
/// out `width` wide (index, width).
GridPlacement layoutGrid(double width, int crossAxisCount, double mainAxisSpacing, double crossAxisSpacing,
                         const std::vector<GridChild>& children,
                         const std::function<double(std::size_t, double)>& heightOf = {});

class GridItemAttached final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int crossAxisCellCount READ crossAxisCellCount WRITE setCrossAxisCellCount NOTIFY changed)
  Q_PROPERTY(int mainAxisCellCount READ mainAxisCellCount WRITE setMainAxisCellCount NOTIFY changed)

 public:
  explicit GridItemAttached(QObject* parent) : QObject(parent) {}
  int crossAxisCellCount() const { return cross_; }
  /// 0 or less: none (the child decides its height).
  int mainAxisCellCount() const { return main_; }
  void setCrossAxisCellCount(int n);
  void setMainAxisCellCount(int n);

 signals:
  void changed();

 private:
  int cross_ = 1;
  int main_ = 0;
};

/// The type whose attached properties a grid's children set (`GridItem.crossAxisCellCount: 2`).
class GridItem final : public QObject {
  Q_OBJECT
 public:
  static GridItemAttached* qmlAttachedProperties(QObject* object) { return new GridItemAttached(object); }
};

/// The grid item of Qt Quick: sizes and places its visible children.
class GridLayout : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(int crossAxisCount READ crossAxisCount WRITE setCrossAxisCount NOTIFY layoutChanged)
  Q_PROPERTY(double mainAxisSpacing READ mainAxisSpacing WRITE setMainAxisSpacing NOTIFY layoutChanged)
  Q_PROPERTY(double crossAxisSpacing READ crossAxisSpacing WRITE setCrossAxisSpacing NOTIFY layoutChanged)
  Q_PROPERTY(bool overflow READ overflow NOTIFY layoutChanged)

 public:
  explicit GridLayout(QQuickItem* parent = nullptr);
  int crossAxisCount() const { return count_; }
  double mainAxisSpacing() const { return mainSpacing_; }
  double crossAxisSpacing() const { return crossSpacing_; }
  bool overflow() const { return overflow_; }
  void setCrossAxisCount(int n);
  void setMainAxisSpacing(double v);
  void setCrossAxisSpacing(double v);
  /// How many layouts ran (for tests of what triggers one).
  int layoutCount() const { return layouts_; }

 signals:
  void layoutChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& next, const QRectF& old) override;
  void updatePolish() override;

 private:
  void watch(QQuickItem* child);

  int count_ = 1;
  double mainSpacing_ = 0;
  double crossSpacing_ = 0;
  bool overflow_ = false;
  int layouts_ = 0;
};

}  // namespace app::widgets

QML_DECLARE_TYPEINFO(app::widgets::GridItem, QML_HAS_ATTACHED_PROPERTIES)
