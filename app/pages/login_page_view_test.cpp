/*
 * Checks the login page at two levels: first the layout helpers as plain functions, then the real
 * LoginPage.qml drawn in a window. A drawn test sets up the fakes, calls showPage, acts through
 * mouse, keys or invoked methods, lets the event loop settle and then reads QML properties by
 * object name. The fakes are new for each test, but the engine and the view state are shared by
 * the whole process, so tests that change the theme mode put it back to 0. Sizes sit on both sides
 * of a breakpoint, one pixel apart.
 */
#include <QDate>
#include <QVariantMap>

#include "app/pages/login_layout.h"
#include "app/pages/login_page_controller.h"
#include "app/pages/page_view_fixture.h"

namespace app::pages {
namespace {

TEST(LoginLayoutTest, WidthsDecideLayoutCardAndPicker) {
  // The breakpoint belongs to the narrow side: 700 is still narrow and 701 is the first wide
  // width.
  EXPECT_FALSE(isWideLayout(700));
  EXPECT_TRUE(isWideLayout(701));
  // The card does not simply scale with the page: 270 of 300 is nine tenths, which at 600 would be
  // 540, yet 400 is expected.
  EXPECT_DOUBLE_EQ(loginCardWidth(300), 270);
  EXPECT_DOUBLE_EQ(loginCardWidth(600), 400);
  EXPECT_EQ(colorPickerColumns(768), 4);
  EXPECT_EQ(colorPickerColumns(769), 8);
  // The picker changes columns and content size at the same width, so 769 gives 8 columns in 440
  // by 200 and 768 gives 4 columns in 500 by 280.
  EXPECT_EQ(colorPickerContentSize(769, 500), QSizeF(440, 200));
  EXPECT_EQ(colorPickerContentSize(768, 500), QSizeF(500, 280));
  // Mode 0 has no dot colour at all, so the result is tested as an empty value and not as some
  // neutral colour.
  EXPECT_FALSE(themeDotColor(0));
  EXPECT_EQ(themeDotColor(1), QColor(0xFF, 0xC1, 0x07));
  EXPECT_EQ(themeDotColor(2), QColor(0x3F, 0x51, 0xB5));
}

class LoginViewTest : public PageViewTest {};

TEST_F(LoginViewTest, LanguageMenuAndSwatchesMarkTheStoredChoice) {
  const QVariantList none = languageEntries(std::nullopt);
  ASSERT_EQ(none.size(), 8);
  QStringList labels;
  for (const QVariant& e : none) labels.push_back(e.toMap()["label"].toString());
  EXPECT_EQ(labels, (QStringList{"Default", "English", "日本語", "한국인", "Русский", "Tiếng Việt", "中文简体", "中文繁体"}));
  // With no stored locale the "Default" row is the current one; a stored "zh_CN" moves the mark to
  // row 6, so the order of the labels above matters to these indexes.
  EXPECT_TRUE(none[0].toMap()["current"].toBool());
  const QVariantList zh = languageEntries(std::string("zh_CN"));
  EXPECT_FALSE(zh[0].toMap()["current"].toBool());
  EXPECT_TRUE(zh[6].toMap()["current"].toBool());
  EXPECT_EQ(LoginLayout().languageLabel(""), "") << "no stored locale: the icon alone";
  EXPECT_EQ(LoginLayout().languageLabel("ru"), "Русский");

  const QVariantList palette{QColor(0xFF795548), QColor(0xFF1976D2)};
  const QVariantList noColour = colorSwatches(palette, QVariant());
  // The list is one longer than the palette because a "no colour" entry comes first. Palette index
  // 1, the blue, is therefore found at swatch index 2.
  ASSERT_EQ(noColour.size(), 3);
  EXPECT_TRUE(noColour[0].toMap()["selected"].toBool());
  EXPECT_FALSE(noColour[1].toMap()["selected"].toBool());
  const QVariantList blue = colorSwatches(palette, QColor(0xFF1976D2));
  EXPECT_FALSE(blue[0].toMap()["selected"].toBool());
  EXPECT_TRUE(blue[2].toMap()["selected"].toBool());
}

TEST_F(LoginViewTest, SevenHundredIsNarrowAndSevenHundredOneWide) {
  QQuickItem* page = showPage("LoginPage.qml", 700, 720);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->property("wide").toBool());
  EXPECT_TRUE(shown(find("loginCard")));
  EXPECT_FALSE(shown(find("wideForm")));
  // Narrow: the gradient, no picture.
  EXPECT_TRUE(shown(find("loginGradient")));
  EXPECT_FALSE(shown(find("loginBackground")));
  // Both layouts end with the year (local time) and the display title alone.
  const QString footer = QString::number(QDate::currentDate().year()) + " Veskora";
  ASSERT_TRUE(shown(find("narrowFooter")));
  EXPECT_EQ(find("narrowFooter")->property("text").toString(), footer);
  shoot("login-700");
  // Resizes the page that is already shown, so this also proves that the layout switches live and
  // not just when the page is created.
  resize(701, 720);
  ASSERT_TRUE(shown(find("wideFooter")));
  EXPECT_EQ(find("wideFooter")->property("text").toString(), footer);
  EXPECT_FALSE(shown(find("narrowFooter")));
  shoot("login-701");
  EXPECT_TRUE(page->property("wide").toBool());
  EXPECT_TRUE(shown(find("wideForm")));
  EXPECT_FALSE(shown(find("loginCard")));
  // Wide: the shipped picture covers the whole page.
  QQuickItem* picture = find("loginBackground");
  ASSERT_TRUE(shown(picture));
  EXPECT_FALSE(shown(find("loginGradient")));
  EXPECT_EQ(picture->property("status").toInt(), 1) << "the picture loads (Image.Ready)";
  EXPECT_EQ(picture->property("fillMode").toInt(), 2) << "Image.PreserveAspectCrop";
  EXPECT_EQ(picture->width(), page->width());
  EXPECT_EQ(picture->height(), page->height());
  // Going back below the breakpoint brings the card back, with the width that loginCardWidth(300)
  // gives.
  resize(300, 720);
  EXPECT_DOUBLE_EQ(find("loginCard")->width(), 270);
}

TEST_F(LoginViewTest, TheRetryAndChatButtonsFollowTheConfiguration) {
  // Must be set before showPage: the page starts loading its configuration when it is made, and
  // only a held run keeps it in the loading state for the checks below.
  discovery.hold = true;
  QQuickItem* page = showPage("LoginPage.qml", 1000, 700);
  ASSERT_TRUE(page);
  auto* ctl = page->property("controller").value<LoginPageController*>();
  ASSERT_TRUE(ctl);
  QQuickItem* refresh = find("refreshButton");
  EXPECT_TRUE(shown(refresh));
  // Spinning while the configuration loads, on the primary colour (not the
  // grey of a disabled button), and a click starts no second load.
  const QColor primary = page->property("colors").toMap().value("primary").value<QColor>();
  EXPECT_TRUE(refresh->isEnabled()) << "a disabled button is drawn grey";
  auto* background = refresh->property("background").value<QQuickItem*>();
  ASSERT_TRUE(background);
  EXPECT_EQ(background->property("color").value<QColor>(), primary);
  // The count is taken after the page's own load, so an unchanged value after the click means that
  // no further run was started.
  const int loads = discovery.calls;
  QTest::mouseClick(window_.get(), Qt::LeftButton, {}, refresh->mapToScene(QPointF(22, 22)).toPoint());
  settle();
  EXPECT_EQ(discovery.calls, loads) << "a click while loading is ignored";
  EXPECT_TRUE(ctl->isLoadingConfig());
  EXPECT_FALSE(find("signInButton")->isEnabled()) << "the loading-config button";
  EXPECT_FALSE(shown(find("customerServiceButton")));

  // The chat value is present before the failed run is released, so the hidden chat button below
  // is due to the failure and not to a missing value.
  discovery.chat = "site-1";
  discovery.release(false);
  settle();
  EXPECT_TRUE(shown(refresh));
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_TRUE(shown(find("errorBox")));
  EXPECT_FALSE(shown(find("customerServiceButton"))) << "absent after a failure";
  EXPECT_TRUE(find("signInButton")->isEnabled());
  shoot("login-1000-error");

  // hold is still true, so this second load waits as well. That leaves time to see the error box
  // disappear before release(true) completes the run.
  QMetaObject::invokeMethod(ctl, "loadOssConfig");
  settle();
  EXPECT_FALSE(shown(find("errorBox")));
  discovery.release(true);
  settle();
  EXPECT_FALSE(shown(refresh)) << "gone after a success";
  EXPECT_TRUE(shown(find("customerServiceButton")));
}

TEST_F(LoginViewTest, ThemeDotAndThePickersColumns) {
  QQuickItem* page = showPage("LoginPage.qml", 769, 700);
  ASSERT_TRUE(page);
  // The view state outlives the test, so the mode is set explicitly here instead of relying on
  // what an earlier test left.
  view().setThemeMode(0);
  settle();
  EXPECT_FALSE(shown(find("themeDot")));
  view().setThemeMode(1);
  settle();
  EXPECT_TRUE(shown(find("themeDot")));
  EXPECT_EQ(find("themeDot")->property("color").value<QColor>(), QColor(0xFF, 0xC1, 0x07));
  view().setThemeMode(2);
  settle();
  EXPECT_EQ(find("themeDot")->property("color").value<QColor>(), QColor(0x3F, 0x51, 0xB5));
  view().setThemeMode(0);

  QMetaObject::invokeMethod(page, "showColorPicker");
  settle();
  QObject* picker = find<QObject>("colorPicker");
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->property("columns").toInt(), 8);
  shoot("login-769-picker");
  QMetaObject::invokeMethod(picker, "close");
  // The same picker object is closed, the page made one pixel narrower and the picker opened
  // again; its columns must follow the new width, from 8 to 4.
  resize(768, 700);
  QMetaObject::invokeMethod(page, "showColorPicker");
  settle();
  EXPECT_EQ(picker->property("columns").toInt(), 4);
  QMetaObject::invokeMethod(picker, "close");
}

TEST_F(LoginViewTest, MenusCloseOnAChoiceAndTheThemeMenuKeepsItsOrder) {
  QQuickItem* page = showPage("LoginPage.qml", 1000, 700);
  ASSERT_TRUE(page);
  // Clicks the centre of an item, mapped to window coordinates. A failed ASSERT inside the lambda
  // leaves only the lambda, not the test.
  auto click = [&](QQuickItem* item) {
    ASSERT_TRUE(item);
    QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier,
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    settle();
  };
  auto* languageMenu = find<QObject>("languageMenu");
  QMetaObject::invokeMethod(languageMenu, "open");
  settle();
  ASSERT_TRUE(languageMenu->property("visible").toBool());
  EXPECT_EQ(languageMenu->property("count").toInt(), 8) << "one row per language and no other";
  QQuickItem* first = nullptr;
  // itemAt is a QML method of the menu, so it is called by name. The result stays null if the call
  // fails, which the following check catches.
  QMetaObject::invokeMethod(languageMenu, "itemAt", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->objectName(), "language_system");
  QTest::qWait(300);
  shoot("login-language-menu");
  QQuickItem* english = nullptr;
  QMetaObject::invokeMethod(languageMenu, "itemAt", Q_RETURN_ARG(QQuickItem*, english), Q_ARG(int, 1));
  click(english);
  // A popup stays visible while its exit transition runs, so the check has to wait for that to
  // end.
  QTest::qWait(300);
  EXPECT_FALSE(languageMenu->property("visible").toBool()) << "a choice closes the menu";
  EXPECT_EQ(view().property("storedLocale").toString(), "en");

  auto* themeMenu = find<QObject>("themeMenu");
  QMetaObject::invokeMethod(themeMenu, "open");
  settle();
  ASSERT_TRUE(themeMenu->property("visible").toBool());
  QStringList order;
  for (int i = 0; i < themeMenu->property("count").toInt(); ++i) {
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(themeMenu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
    // Separators are written as "-" so that one string list can check both the order of the rows
    // and where the groups are divided.
    order << (item->inherits("QQuickMenuSeparator") ? "-" : item->objectName());
  }
  EXPECT_EQ(order, (QStringList{"themeMode_0", "themeMode_1", "themeMode_2", "-", "pureBlackItem", "-", "themeColorItem"}));
  // The "Pure black mode" label ends before its switch.
  QQuickItem* pure = find("pureBlackItem");
  QQuickItem* label = pure->property("contentItem").value<QQuickItem*>();
  QQuickItem* toggle = find("pureBlackSwitch");
  ASSERT_TRUE(label && toggle);
  EXPECT_LE(label->x() + label->width(), toggle->x());
  // A width below the implicit width would mean that the text is cut or elided, even though it
  // ends before the switch.
  EXPECT_GE(label->width(), label->implicitWidth()) << "the whole label";
  QTest::qWait(300);
  shoot("login-theme-menu");
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  settle();
}

TEST_F(LoginViewTest, NarrowPagesInLightAndDark) {
  // The entries are stored before the page is made, with automatic login off and the account
  // remembered, so that the page has them from the start and stays on the login form.
  storeEntries(false, true, "user@example.test", "secret1", true);
  QQuickItem* page = showPage("LoginPage.qml", 420, 820);
  ASSERT_TRUE(page);
  shoot("login-420-light");
  // Switches the theme on the page already shown. This test compares no pixels: shoot fails only
  // if the grab is empty or a requested file cannot be saved.
  view().setThemeMode(2);
  settle();
  shoot("login-420-dark");
  view().setThemeMode(0);
}

}  // namespace
}  // namespace app::pages

namespace app::pages {
namespace {

// Covers the whole path: key events fill the QML fields, the controller takes the values, the
// request goes to the fake panel and the recorded navigation shows the outcome.
TEST_F(LoginViewTest, TypingAndEnterSignInThroughThePage) {
  QQuickItem* page = showPage("LoginPage.qml", 1000, 700);
  ASSERT_TRUE(page);
  auto* ctl = page->property("controller").value<LoginPageController*>();
  // The discovery is not held here, so it answers at once and the configuration is already loaded
  // when showPage returns.
  ASSERT_TRUE(ctl && ctl->configLoaded());
  // Key events go to the window's focused item, so the inner input gets the focus first.
  // Characters pass through toLatin1, so the text must stay within Latin-1.
  auto typeInto = [&](const char* field, const QString& text) {
    QQuickItem* input = find(field)->property("input").value<QQuickItem*>();
    ASSERT_TRUE(input);
    input->forceActiveFocus();
    for (QChar c : text) QTest::keyClick(window_.get(), c.toLatin1());
  };
  typeInto("emailField", "user@example.test");
  typeInto("passwordField", "secret1");
  EXPECT_EQ(ctl->email(), "user@example.test");
  EXPECT_EQ(ctl->password(), "secret1");
  // The password field still has the focus from typing, so Return is pressed there and no button
  // is clicked.
  QTest::keyClick(window_.get(), Qt::Key_Return);
  // The login is answered over HTTP by the fake panel, so the test waits for the navigation
  // instead of a fixed time.
  waitFor([&] { return !nav.calls.isEmpty(); });
  // Comparing the full list also rules out a second navigation; replaceAll leaves no login page to
  // go back to.
  EXPECT_EQ(nav.calls, QStringList{"replaceAll /home"});
}

}  // namespace
}  // namespace app::pages
