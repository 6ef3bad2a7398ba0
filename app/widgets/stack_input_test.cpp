#include "app/widgets/stack_input.h"

#include "app/widgets/qml_fixture.h"

namespace app::widgets {
namespace {

// A stack of two pages on the app's page transition, stretched so that the
// presses below fall inside it: the page below has a button in the
// middle, the page on top a field at the top right and a button at the
// bottom left (and nothing over the other page's button).
constexpr const char* kStack = R"(
  import QtQuick
  import QtQuick.Controls
  import Quarn.Widgets
  Item {
    id: root
    width: 400
    height: 300
    property bool slide: false
    property int belowClicks: 0
    property int topClicks: 0
    property alias stack: stack
    StackView {
      id: stack
      anchors.fill: parent
      initialItem: below
      CommonPageTransition {
        id: motion
        slide: root.slide
        duration: 2000
        width: stack.width
        height: stack.height
        z: 1
      }
      pushEnter: motion.pushEnter
      pushExit: motion.pushExit
      popEnter: motion.popEnter
      popExit: motion.popExit
      replaceEnter: motion.replaceEnter
      replaceExit: motion.replaceExit
    }
    Component {
      id: below
      Item {
        Button { objectName: "belowButton"; x: 150; y: 120; width: 120; height: 40; onClicked: root.belowClicks++ }
      }
    }
    Component {
      id: top
      Rectangle {
        color: "white"
        TextField { objectName: "topField"; x: 200; y: 20; width: 160; height: 40 }
        Button { objectName: "topButton"; x: 20; y: 220; width: 120; height: 40; onClicked: root.topClicks++ }
      }
    }
    function pushTop() { stack.push(top) }
    function popTop() { stack.pop() }
    function replaceWithBelow() { stack.replace(null, below) }
    function clearAndPushBelow() { stack.clear(); stack.push(below) }
  })";

class StackInputTest : public QmlFixture {
 protected:
  QQuickItem* named(const char* name) {
    return findItem(window->contentItem(), [&](QQuickItem* i) { return i->objectName() == QLatin1String(name); });
  }
  static QQuickItem* findItem(QQuickItem* at, const std::function<bool(QQuickItem*)>& match) {
    if (match(at)) return at;
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* hit = findItem(child, match)) return hit;
    return nullptr;
  }
  /// A click on the centre of `item` where it is now.
  void click(QQuickItem* item) {
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }
  bool busy() const { return stack_->property("busy").toBool(); }
  int shields() const {
    int n = 0;
    for (QQuickItem* i : stack_->childItems()) n += i->objectName() == QLatin1String("stackInputShield");
    return n;
  }
  /// The stack of `kStack` shown, in an active window.
  QQuickItem* showStack(bool slide) {
    made_ = create(kStack);
    auto* root = qobject_cast<QQuickItem*>(made_.get());
    if (!root) return nullptr;
    root->setProperty("slide", slide);
    show(root, 400, 300);
    window->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    stack_ = root->property("stack").value<QQuickItem*>();
    return root;
  }
  void TearDown() override {
    made_.reset();
    window.reset();
  }
  void waitForRest() { ASSERT_TRUE(QTest::qWaitFor([&] { return !busy(); }, 20000)) << "the transition's end"; }

  std::unique_ptr<QObject> made_;
  QQuickItem* stack_ = nullptr;
};

// While the page on top comes in it takes presses, and the page it covers
// takes none; while it goes out, it takes none itself. At rest every press
// reaches what it is on again. Fading and sliding alike.
TEST_F(StackInputTest, OnlyThePageComingInTakesPressesDuringItsTransition) {
  for (const bool slide : {false, true}) {
    SCOPED_TRACE(slide ? "sliding" : "fading");
    QQuickItem* root = showStack(slide);
    ASSERT_TRUE(root);

    QMetaObject::invokeMethod(root, "pushTop");
    ASSERT_TRUE(busy());
    QQuickItem* field = named("topField");
    ASSERT_TRUE(field);
    // Sliding, the field comes into the window first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->mapToScene(QPointF(field->width(), 0)).x() < 400; }, 5000));
    click(field);
    for (char c : {'a', 'b'}) QTest::keyClick(window.get(), c);
    click(named("belowButton"));
    EXPECT_TRUE(busy()) << "pressed during the push";
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_EQ(field->property("text").toString(), "ab");
    EXPECT_EQ(root->property("belowClicks").toInt(), 0) << "the covered page takes no press";
    waitForRest();
    EXPECT_TRUE(field->hasActiveFocus()) << "the field keeps the focus after the push";
    click(named("topButton"));
    EXPECT_EQ(root->property("topClicks").toInt(), 1);

    QMetaObject::invokeMethod(root, "popTop");
    ASSERT_TRUE(busy());
    click(named("topButton"));
    EXPECT_TRUE(busy()) << "pressed during the pop";
    EXPECT_EQ(root->property("topClicks").toInt(), 1) << "the page going out takes no press";
    waitForRest();
    EXPECT_FALSE(named("topButton"));
    click(named("belowButton"));
    EXPECT_EQ(root->property("belowClicks").toInt(), 1) << "at rest the page takes presses again";
    EXPECT_FALSE(StackInput::shielded(named("belowButton")->parentItem()));
    EXPECT_EQ(shields(), 0);
  }
}

// A transition cut short by the next one (a pop during the push, a
// replace during the pop, a clear that destroys the covered page at once)
// leaves no shield behind: at rest the page on top takes presses.
TEST_F(StackInputTest, TransitionsCutShortLeaveNoShield) {
  QQuickItem* root = showStack(false);
  ASSERT_TRUE(root);
  struct Case {
    const char* name;
    const char* before;  // run to rest first, or null
    const char* start;
    const char* cut;
  };
  const Case cases[] = {
      {"a pop during the push", nullptr, "pushTop", "popTop"},
      {"a replace during the pop", "pushTop", "popTop", "replaceWithBelow"},
      {"a clear during the push", nullptr, "pushTop", "clearAndPushBelow"},
  };
  int clicks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      QMetaObject::invokeMethod(root, c.before);
      waitForRest();
    }
    QMetaObject::invokeMethod(root, c.start);
    ASSERT_TRUE(busy());
    QMetaObject::invokeMethod(root, c.cut);
    waitForRest();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shields() == 0; }, 5000)) << "the shields gone";
    click(named("belowButton"));
    EXPECT_EQ(root->property("belowClicks").toInt(), ++clicks);
  }
}

}  // namespace
}  // namespace app::widgets
