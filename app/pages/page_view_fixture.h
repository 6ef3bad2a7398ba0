#pragma once

// The account pages drawn: the page fixture's services installed for the
// pages the QML makes, one engine with the widget kit, the pages, the texts
// and a root view state, and a window to show a page in. With
// QUARN_SCREENSHOT_DIR set, `shoot` saves account-<name>.png there.

#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include "app/pages/page_fixture.h"
#include "app/pages/pages.h"
#include "app/views/application_view.h"
#include "app/widgets/widget_kit.h"

namespace app::pages {

class PageViewTest : public PageTest {
 protected:
  static QQmlEngine& engine() {
    static QQmlEngine* e = [] {
      QQuickStyle::setStyle(QStringLiteral("Material"));
      auto* made = new QQmlEngine;
      registerPages(*made);
      l10n::exposeToQml(*made);
      made->rootContext()->setContextProperty(QStringLiteral("appView"), &view());
      return made;
    }();
    return *e;
  }
  static views::ApplicationView& view() {
    static auto* v = new views::ApplicationView;
    return *v;
  }

  void SetUp() override {
    PageTest::SetUp();
    view().setLocale(std::string("en"), "en_US");
    installPageServices(services());
  }
  void TearDown() override {
    item_.reset();
    window_.reset();
    installPageServices({});
  }

  /// Shows the page `file` of Quarn.Pages in a window of the given size.
  QQuickItem* showPage(const QString& file, int width, int height) {
    return showUrl(QUrl("qrc:/qt/qml/Quarn/Pages/" + file), width, height);
  }
  /// Shows the QML page at `url` in a window of the given size.
  QQuickItem* showUrl(const QUrl& url, int width, int height) {
    engine().clearComponentCache();
    QQmlComponent component(&engine(), url);
    item_.reset(qobject_cast<QQuickItem*>(component.create()));
    EXPECT_TRUE(item_) << component.errorString().toStdString();
    if (!item_) return nullptr;
    window_ = std::make_unique<QQuickWindow>();
    window_->setColor(QColor::fromRgba(widgets::widgetKit().scheme()->scheme().surface));
    window_->resize(width, height);
    item_->setParentItem(window_->contentItem());
    item_->setSize(QSizeF(width, height));
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    settle();
    return item_.get();
  }
  void resize(int width, int height) {
    window_->resize(width, height);
    item_->setSize(QSizeF(width, height));
    settle();
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      testing::settle();
      QTest::qWait(20);
    }
  }
  template <class T = QQuickItem>
  T* find(const char* name) const {
    return item_ ? item_->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }
  /// Whether the item is drawn: it and every parent visible.
  static bool shown(QQuickItem* item) { return item != nullptr && item->isVisible(); }
  QImage shoot(const char* name) {
    settle();
    const QImage image = window_->grabWindow();
    EXPECT_FALSE(image.isNull());
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(image.save(QDir(dir).filePath(QString("account-%1.png").arg(name))));
    }
    return image;
  }

  std::unique_ptr<QQuickItem> item_;
  std::unique_ptr<QQuickWindow> window_;
};

}  // namespace app::pages
