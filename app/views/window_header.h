#pragma once

// The draggable strip at the top of the window: shown in the narrow layout
// when the title bar is hidden (above macOS 10), 28 pixels high with the
// app's title; dragging it moves the window and a double tap toggles
// maximisation.

#include <QObject>
#include <QString>

class QWindow;

namespace app::views {

/// Whether the strip is shown for the operating system's major version and the layout.
bool windowHeaderShown(int version, bool mobile);

class WindowHeader final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(int height READ height CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)

 public:
  static constexpr int kHeaderHeight = 28;
  using QObject::QObject;

  bool shown() const { return windowHeaderShown(version_, mobile_); }
  int height() const { return kHeaderHeight; }
  QString title() const { return QStringLiteral("Veskora"); }
  void setVersion(int version);
  void setMobile(bool mobile);

  /// Maximised windows are restored, others maximised.
  Q_INVOKABLE void toggleMaximize(QWindow* window) const;
  /// Hands the press to the window system, which moves the window with the pointer.
  Q_INVOKABLE void startDragging(QWindow* window) const;

 signals:
  void shownChanged();

 private:
  void update(int version, bool mobile);

  int version_ = 0;
  bool mobile_ = false;
};

/// The root view's strip (one per process).
WindowHeader& windowHeader();

}  // namespace app::views
