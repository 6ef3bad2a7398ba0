// The list and map editing pages, offscreen: uniqueness messages, add, delete
// and a press-and-hold drag of the first row to the end.
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/widgets/qml_fixture.h"
#include "app/widgets/wait_until.h"

namespace app::widgets {
namespace {

class EditingPagesTest : public SchemedQmlFixture {
 protected:
  // The text field of an add dialog's field: the first for the key, the last for the value.
  static QObject* field(QObject* dialog, bool key) {
    // A list page's dialog has a single text input, so first and last are then the same object.
    QList<QObject*> fields;
    for (QObject* o : dialog->findChildren<QObject*>())
      if (o->inherits("QQuickTextArea") || o->inherits("QQuickTextField")) fields << o;
    return fields.isEmpty() ? nullptr : (key ? fields.first() : fields.last());
  }
  // Functions declared in QML hand their result back as a QVariant, so the return argument must
  // have that type. A call that fails leaves it invalid, which reads as an empty string.
  static QString invoke(QObject* o, const char* method) {
    QVariant out;
    QMetaObject::invokeMethod(o, method, Q_RETURN_ARG(QVariant, out));
    return out.toString();
  }
  // An invalid entry opens the dialog for adding; a valid one opens it for editing. The list page
  // takes the entry's text, the map page a [key, value] list.
  static QObject* openDialog(QObject* page, const QVariant& entry) {
    QVariant d;
    QMetaObject::invokeMethod(page, "handleAddOrEdit", Q_RETURN_ARG(QVariant, d), Q_ARG(QVariant, entry));
    return d.value<QObject*>();
  }
};

// Runs three stages on one page: a dismissed add, a dismissed edit, then a drag. The report
// counter is never reset, so the final count of one also shows that neither dialog reported
// anything.
TEST_F(EditingPagesTest, ListPageRefusesADuplicateAndMovesTheFirstOfThreeToTheEnd) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    ListInputPage {
      id: page
      width: 400; height: 600
      title: "Bypass"
      items: ["a.com", "b.com", "c.com"]
      property var reported: null
      property int reports: 0
      onChanged: list => { reported = list; reports++ }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 400, 600);
  QObject* add = openDialog(root.get(), QVariant());
  ASSERT_TRUE(add);
  ASSERT_TRUE(QTest::qWaitFor([&] { return add->property("opened").toBool(); }, 3000));
  // Sets the text without confirming, since valueError judges whatever the field holds at the
  // moment of the call.
  field(add, false)->setProperty("text", "a.com");
  EXPECT_EQ(invoke(add, "valueError"), "Current Value already exists");
  field(add, false)->setProperty("text", "");
  EXPECT_EQ(invoke(add, "valueError"), "Value cannot be empty");
  QMetaObject::invokeMethod(add, "close");  // dismissed: no change
  EXPECT_TRUE(waitUntilSettled(window.get()));  // the dialog's exit, after which it would have reported
  EXPECT_EQ(root->property("reports").toInt(), 0);
  // Editing an entry and keeping its own text is accepted.
  QObject* edit = openDialog(root.get(), "b.com");
  ASSERT_TRUE(QTest::qWaitFor([&] { return edit->property("opened").toBool(); }, 3000));
  // The text b.com is in the list, but only as the entry being edited, so it does not count as a
  // duplicate.
  EXPECT_EQ(invoke(edit, "valueError"), "");
  QMetaObject::invokeMethod(edit, "close");
  EXPECT_TRUE(waitUntilSettled(window.get()));

  // Press and hold the first row, drag it below the last, let go.
  auto* list = root->property("list").value<QQuickItem*>();
  ASSERT_TRUE(list);
  QQuickItem* row = nullptr;
  QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, 0));
  ASSERT_TRUE(row);
  // Mouse events take window positions, so the point in the row is mapped to the scene first.
  const QPoint start = row->mapToScene({60, row->height() / 2}).toPoint();
  QTest::mousePress(window.get(), Qt::LeftButton, {}, start);
  // The wait keeps the event loop running with the button down until the page marks row 0 as
  // dragged. Moving earlier would come before the hold has been recognised.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("dragIndex").toInt() == 0; }, 3000));
  // Steps of 20 pixels give the page a path to follow instead of one jump. With rows 50 high, the
  // moves run from 20 to 140 and the release lands at 110. Starting half a row down, 2.2 rows more
  // ends 2.7 rows from the top, inside the third of three equal rows.
  for (int dy = 20; dy <= 3 * row->height(); dy += 20) QTest::mouseMove(window.get(), start + QPoint(0, dy));
  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, start + QPoint(0, static_cast<int>(2.2 * row->height())));
  ASSERT_EQ(root->property("reports").toInt(), 1);
  EXPECT_EQ(root->property("reported").toStringList(), (QStringList{"b.com", "c.com", "a.com"}));
}

// A list that keeps at least one entry: two can go down to one by a click on
// a bin; the last one's bin is disabled and a click on it changes nothing.
// With QUARN_SCREENSHOT_DIR set, saved as list-page-keeps-one.png.
TEST_F(EditingPagesTest, ListPageThatKeepsOneEntryDeletesDownToOneAndNoFurther) {
  // The handler writes the reported list back to items, so the second deletion attempt starts from
  // the one-entry list.
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    ListInputPage {
      width: 400; height: 300
      title: "Default nameserver"
      fewest: 1
      items: ["223.5.5.5", "127.0.0.53"]
      property int reports: 0
      onChanged: list => { items = list; reports++ }
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 400, 300);
  // Collects the visible bins from top to bottom. It is called anew for each check, because a
  // deletion can destroy the items found before.
  auto bins = [&] {
    QList<QQuickItem*> out;
    // Follows visual children, which findChildren does not, as that goes by QObject ownership. It
    // is a std::function so that the lambda can call itself.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (i->objectName() == "delete" && i->isVisible()) out << i;
      for (QQuickItem* c : i->childItems()) walk(c);
    };
    walk(qobject_cast<QQuickItem*>(root.get()));
    // Child order need not match the order on screen; sorting by scene position makes first and
    // last mean the top and bottom rows.
    std::sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) {
      return a->mapToScene({0, 0}).y() < b->mapToScene({0, 0}).y();
    });
    return out;
  };
  auto click = [&](QQuickItem* item) {
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, item->mapToScene({item->width() / 2, item->height() / 2}).toPoint());
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return bins().size() == 2; }, 3000));
  for (QQuickItem* b : bins()) EXPECT_TRUE(b->isEnabled());
  click(bins().last());
  // Waits for the row to disappear as well as for the report, so that the next lines see only the
  // bin that remains.
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("reports").toInt() == 1 && bins().size() == 1; }, 3000));
  EXPECT_EQ(root->property("items").toStringList(), QStringList{"223.5.5.5"});
  EXPECT_FALSE(bins().first()->isEnabled());
  click(bins().first());
  // Calls the page's delete handler directly, past the disabled button, so the lower limit has to
  // hold in the page itself too.
  QMetaObject::invokeMethod(root.get(), "handleDelete", Q_ARG(QVariant, QString("223.5.5.5")));
  // Gives a late report time to arrive before the count is compared.
  EXPECT_TRUE(waitUntilSettled(window.get()));
  EXPECT_EQ(root->property("reports").toInt(), 1);
  EXPECT_EQ(root->property("items").toStringList(), QStringList{"223.5.5.5"});
  if (const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR"); !dir.isEmpty()) {
    EXPECT_TRUE(window->grabWindow().save(QDir(dir).filePath("list-page-keeps-one.png")));
  }
}

TEST_F(EditingPagesTest, MapPageRefusesADuplicateKeyAndShowsNoDataWhenEmpty) {
  auto root = create(R"(
    import QtQuick
    import Quarn.Widgets
    MapInputPage {
      width: 400; height: 600
      title: "Hosts"
      entries: [["k1", "v1"], ["k2", "v2"]]
      property var reported: null
      onChanged: e => reported = e
    })");
  ASSERT_TRUE(root);
  show(qobject_cast<QQuickItem*>(root.get()), 400, 600);
  QObject* edit = openDialog(root.get(), QVariantList{"k1", "v1"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return edit->property("opened").toBool(); }, 3000));
  // The entry being edited is k1, so k2 collides with the other entry while k3 is free.
  field(edit, true)->setProperty("text", "k2");
  EXPECT_EQ(invoke(edit, "keyError"), "Current Key already exists");
  field(edit, true)->setProperty("text", "k3");
  EXPECT_EQ(invoke(edit, "keyError"), "");
  // Confirm: the edited entry keeps its place.
  for (QObject* o : edit->findChildren<QObject*>())
    if (o->inherits("QQuickButton") && o->property("text").toString() == "Confirm") QMetaObject::invokeMethod(o, "clicked");
  // The property starts as a QML null, which arrives as a valid but null QVariant, so validity
  // alone would end the wait before any report.
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("reported").isValid() && !root->property("reported").isNull(); }, 3000));
  const QVariantList reported = root->property("reported").toList();
  ASSERT_EQ(reported.size(), 2);
  EXPECT_EQ(reported[0].toStringList(), (QStringList{"k3", "v1"}));
  EXPECT_EQ(reported[1].toStringList(), (QStringList{"k2", "v2"}));

  // No entries are set here, so the page falls back to its default, and it is inspected without
  // being shown in the window.
  auto empty = create(R"(
    import QtQuick
    import Quarn.Widgets
    MapInputPage { width: 400; height: 600; title: "Hosts" })");
  ASSERT_TRUE(empty);
  bool noData = false;
  // Objects without a label property yield an empty string and are passed over, so the search
  // needs no knowledge of the page's structure.
  for (QObject* o : empty->findChildren<QObject*>())
    if (o->property("label").toString() == "No data" && o->property("visible").toBool()) noData = true;
  EXPECT_TRUE(noData);
}

}  // namespace
}  // namespace app::widgets
