#pragma once

// The state of the box that keeps a growing list at its end, over a Flickable: enabling
// it moves to the end once; new data while enabled moves again; a user's
// scroll calls `cancelled` except during the move caused by enabling.

#include <QPointer>
#include <QObject>
#include <QQuickItem>
#include <QVariantList>

#include "app/common/scroll.h"

namespace app::widgets {

class ScrollToEndState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QQuickItem* flickable READ flickable WRITE setFlickable NOTIFY changed)
  Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY changed)
  Q_PROPERTY(QVariantList dataList READ dataList WRITE setDataList NOTIFY changed)
  Q_PROPERTY(bool moving READ moving NOTIFY movingChanged)

 public:
  explicit ScrollToEndState(QObject* parent = nullptr) : QObject(parent) {}

  QQuickItem* flickable() const { return flickable_; }
  void setFlickable(QQuickItem* f);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool on);
  QVariantList dataList() const { return data_; }
  void setDataList(const QVariantList& data);
  bool moving() const { return state_.moving(); }

  /// The view reports a user scroll (a drag or a flick it started).
  Q_INVOKABLE void userScrolled();
  /// The view reports the end of the animated move.
  Q_INVOKABLE void moveFinished();

 signals:
  void changed();
  void movingChanged();
  /// The user scrolled away while following the end.
  void cancelled();
  /// The view should animate its content to `contentY` in 200 ms (ease-out).
  void moveRequested(double contentY);

 private:
  void rebuilt(bool dataChanged);
  void tryToEnd(bool fromEnabling);

  QPointer<QQuickItem> flickable_;
  bool enabled_ = false;
  QVariantList data_;
  common::ScrollToEnd state_;
};

}  // namespace app::widgets
