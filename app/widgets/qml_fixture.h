#pragma once

// A Qt Quick fixture for the widget tests: a GUI application (offscreen), an
// engine with the widget kit and the texts, and helpers to create a component
// from source, show it in a window and let its layouts run.

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app/common/color_scheme.h"
#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"
#include "app/widgets/widget_kit.h"

namespace app::widgets {

class QmlFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    common::keepApplication<QGuiApplication>();
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  }

  // One engine for the whole process: the kit is one object, and an engine
  // that goes takes the kit's QML wrapper with it.
  static QQmlEngine& sharedEngine() {
    static QQmlEngine* e = [] {
      auto* made = new QQmlEngine;
      registerWidgets(*made);
      l10n::exposeToQml(*made);
      return made;
    }();
    return *e;
  }

  /// The object of `source`; failures are reported and give null.
  std::unique_ptr<QObject> create(const char* source) {
    QQmlComponent component(&engine);
    engine.clearComponentCache();
    component.setData(source, QUrl(QStringLiteral("qrc:/test.qml")));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object;
  }

  /// Shows an item in a window of the given size and waits until it is drawn.
  QQuickWindow* show(QQuickItem* item, int width, int height) {
    window = std::make_unique<QQuickWindow>();
    window->resize(width, height);
    item->setParentItem(window->contentItem());
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settle();
    return window.get();
  }

  /// Runs pending events and polishes.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      if (window) QTest::qWait(20);
    }
  }

  QQmlEngine& engine = sharedEngine();
  std::unique_ptr<QQuickWindow> window;
};

/// The fixture with the kit in the light scheme of the blue seed.
class SchemedQmlFixture : public QmlFixture {
 protected:
  void SetUp() override {
    widgetKit().setScheme(common::genColorScheme(0xFF1976D2, false, enums::SchemeVariant::content),
                          enums::SchemeVariant::content);
  }
};

/// The largest difference of one colour channel between two pictures of one
/// size (255 when the sizes differ).
inline int largestDifference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 255;
  const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
  int largest = 0;
  for (int row = 0; row < x.height(); ++row) {
    const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int col = 0; col < x.width(); ++col)
      largest = std::max({largest, std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                          std::abs(qBlue(p[col]) - qBlue(q[col]))});
  }
  return largest;
}

}  // namespace app::widgets
