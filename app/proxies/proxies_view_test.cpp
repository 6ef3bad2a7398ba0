/*
 * Checks the proxies sheet from its plain functions up to its view model. The first tests give the
 * functions fixed inputs and compare texts, heights, offsets and sheet sizes. The middle ones hand
 * a ProxiesViewModel or a bare ProxyNodes one state after another and read back the rows; where
 * signals are counted, the spies are attached after the first fill. The last ones stand in for the
 * outside world: a fake set of actions records the latency test, and the renewal runs on futures
 * that are finished before it sees them.
 */
#include "app/proxies/proxies_view.h"

#include <QGuiApplication>
#include <QPromise>
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"
#include "app/proxies/fake_proxy_actions.h"
#include "app/proxies/proxies_view_model.h"
#include "app/proxies/subscription_renewal.h"

namespace app::proxies {
namespace {

using enums::GroupType;
using models::Group;
using models::Proxy;

class ProxiesViewTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The renewal's "No found subscription" is read from the
  // localization, so English has to be loaded before a test compares it.
  static void SetUpTestSuite() {
    common::keepApplication<QGuiApplication>();
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
  }
};

TEST_F(ProxiesViewTest, SelectorGroupPrefersGlobal) {
  // A name holding "global", with a capital or a small g, wins over an earlier one; without it the
  // first name is taken, and an empty list gives none.
  EXPECT_EQ(selectorGroupName({"Proxy", "Global Select"}), "Global Select");
  EXPECT_EQ(selectorGroupName({"Proxy", "Auto"}), "Proxy");
  EXPECT_EQ(selectorGroupName({"Proxy", "myglobal"}), "myglobal");
  EXPECT_EQ(selectorGroupName({}), std::nullopt);
}

TEST_F(ProxiesViewTest, SelectorSubtitleTable) {
  // An unusable subscription outranks the selection: with HK selected the card still reads
  // "Invalid subscription", or the status text if there is one. No selection and an empty one
  // differ in the text, but neither shows the chip.
  struct Case {
    bool hasProxies, usable;
    std::optional<std::string> selected, status;
    std::string want;
    bool chip;
  } cases[] = {
      {true, false, "HK", std::nullopt, "Invalid subscription", false},
      {true, false, "HK", "Plan expired", "Plan expired", false},
      {true, true, std::nullopt, std::nullopt, "No nodes available", false},
      {true, true, "HK", std::nullopt, "HK", true},
      {true, true, "", std::nullopt, "", false},
      {false, true, std::nullopt, std::nullopt, "Click to update nodes", false},
      {false, false, std::nullopt, std::nullopt, "Invalid subscription", false},
      {false, false, std::nullopt, "Traffic used up", "Traffic used up", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectorSubtitle(c.hasProxies, c.usable, c.selected, c.status), c.want) << c.want;
    EXPECT_EQ(selectorShowsDelay(c.hasProxies, c.usable, c.selected), c.chip) << c.want;
  }
  EXPECT_EQ(subscriptionAlertText(std::nullopt), "Your subscription status is abnormal, please check your plan");
  EXPECT_EQ(subscriptionAlertText("Plan expired"), "Plan expired");
}

TEST_F(ProxiesViewTest, RowHeightsAndScrollOffset) {
  // The three values differ, so a height built from the wrong line shows up. The sums are 72 for
  // expand, 56 for shrink and 36 for min.
  const LineHeights l{20, 16, 14};
  EXPECT_EQ(itemHeight(enums::ProxyCardType::expand, l), 20 + 16 + 20 + 14 + 2);
  EXPECT_EQ(itemHeight(enums::ProxyCardType::shrink, l), 20 + 16 + 20);
  EXPECT_EQ(itemHeight(enums::ProxyCardType::min, l), 16 + 20);

  const double h = 72;
  // Index 5 with 2 columns: row 2, 2h + 8, then 16 more.
  EXPECT_EQ(scrollTarget(5, 2, h, 10000), 2 * h + 8 + 16);
  EXPECT_EQ(scrollTarget(0, 2, h, 10000), 8);  // the first row: -8 + 16
  // Index 40 lies in row 20, whose offset would be 20 * 72 + 19 * 8 + 16 = 1608; the result is
  // held to the 300 the grid can scroll.
  EXPECT_EQ(scrollTarget(40, 2, h, 300), 300);  // near the end: the grid's end
  EXPECT_EQ(scrollTarget(5, 2, h, 0), std::nullopt);  // a grid that cannot scroll stays
  const std::vector<Proxy> nodes{{"a", "ss"}, {"b", "ss"}, {"c", "ss"}};
  EXPECT_EQ(selectedIndex(nodes, "c"), 2u);
  // A name that is not in the list gives the same index as no selection at all, the first node, so
  // the result can be used as an index into a list that has nodes.
  EXPECT_EQ(selectedIndex(nodes, "z"), 0u);
  EXPECT_EQ(selectedIndex(nodes, std::nullopt), 0u);
  // Without a profile the key carries the word "null" in place of the id.
  EXPECT_EQ(pageStorageKey(std::nullopt, "Proxy"), "null_proxiesTabList_Proxy");
  EXPECT_EQ(pageStorageKey("data", "Proxy"), "data_proxiesTabList_Proxy");
}

TEST_F(ProxiesViewTest, SheetSnapsAndKinds) {
  EXPECT_EQ(clampSheetFraction(0.2), 0.5);
  EXPECT_EQ(clampSheetFraction(1.0), 0.95);
  // The snaps seen here are 0.5, 0.85 and 0.95, and the nearest one wins: 0.6 is 0.1 from 0.5 but
  // 0.25 from 0.85, and 0.92 is 0.03 from 0.95 but 0.07 from 0.85.
  EXPECT_EQ(snapSheetFraction(0.6), 0.5);
  EXPECT_EQ(snapSheetFraction(0.8), 0.85);
  EXPECT_EQ(snapSheetFraction(0.92), 0.95);
  EXPECT_EQ(messageKind(1), MessageKind::success);
  EXPECT_EQ(messageKind(2), MessageKind::error);
  EXPECT_EQ(messageKind(3), MessageKind::progress);
  // A number outside 1 to 3 falls back to info.
  EXPECT_EQ(messageKind(7), MessageKind::info);
}

TEST_F(ProxiesViewTest, SelectionCloserClosesOnlyOnANewChoice) {
  SelectionCloser closer;
  // Sets the value later changes are compared with; HK is therefore not new in the calls below.
  closer.observeGroup("Proxy", "HK");
  EXPECT_FALSE(closer.onSelectionChanged("HK", "HK"));
  EXPECT_FALSE(closer.onSelectionChanged("HK", std::nullopt));
  EXPECT_FALSE(closer.onSelectionChanged("HK", ""));
  EXPECT_TRUE(closer.onSelectionChanged("HK", "JP"));
  EXPECT_FALSE(closer.onSelectionChanged("JP", "US"));  // still processing
  closer.done();
  // The US turned down while processing was not kept, so JP is still the value held and coming
  // back to it closes nothing. US then counts as new in the next call.
  EXPECT_FALSE(closer.onSelectionChanged("US", "JP"));  // the value last seen
  EXPECT_TRUE(closer.onSelectionChanged("JP", "US"));
}

// A tab state with just the fields these tests need; the two columns matter to layout, not to the
// rows.
models::ProxiesTabState tab(std::vector<Group> groups, std::optional<std::string> current = std::nullopt) {
  models::ProxiesTabState t;
  t.groups = std::move(groups);
  t.currentGroupName = std::move(current);
  t.columns = 2;
  return t;
}

TEST_F(ProxiesViewTest, ViewModelShowsTheFirstGroupAndTheCardNamesGlobal) {
  Group proxy{GroupType::Selector, {{"HK", "Shadowsocks"}, {"Auto", "URLTest"}}, "HK", {}, {}, "", "Proxy"};
  Group auto_{GroupType::URLTest, {{"JP", "Trojan"}, {"US", "Vmess"}}, "JP", {}, "http://127.0.0.1:1/t", "", "Auto"};
  Group global{GroupType::Selector, {{"US", "Vmess"}}, "US", {}, {}, "", "Global Select"};
  ProxiesSnapshot s;
  s.tab = tab({proxy, auto_, global});
  s.allGroups = {proxy, auto_, global};
  // The saved choice for Auto differs on purpose from the member the group reports, JP. The
  // description and delay expected below follow JP.
  s.selectedMap.set("Auto", "US");
  s.defaultTestUrl = "http://127.0.0.1:2/gen";
  models::DelayMap delays;
  // Delays are looked up by test URL first and by node name second, so the same node can have a
  // different delay under another URL.
  common::OrderedMap<std::string, std::optional<std::int64_t>> atDefault;
  atDefault.set("HK", 85);
  atDefault.set("US", 240);
  delays.set("http://127.0.0.1:2/gen", atDefault);
  common::OrderedMap<std::string, std::optional<std::int64_t>> atAuto;
  atAuto.set("JP", 33);
  delays.set("http://127.0.0.1:1/t", atAuto);
  s.delays = delays;

  ProxiesViewModel vm;
  vm.setSnapshot(s);
  const QVariantMap g = vm.group();
  EXPECT_EQ(g["name"].toString(), "Proxy");
  const std::vector<NodeRow>& nodes = vm.nodes().rows();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].delay.toLongLong(), 85);
  // A member group shows its current member and that member's delay under the group's URL.
  EXPECT_EQ(nodes[1].desc, "URLTest(JP)");
  // Found in two hops: the node Auto is itself a group, its current member is JP, and JP has 33
  // under Auto's own URL. The default URL has no entry for JP.
  EXPECT_EQ(nodes[1].delay.toLongLong(), 33);
  EXPECT_EQ(vm.storageKey(), "null_proxiesTabList_Proxy");

  const QVariantMap card = vm.selector();
  // The grid shows the first group while the card picks the one named global, so the two can
  // describe different groups at once. This group has no test URL, hence the 240 of US under the
  // default one.
  EXPECT_EQ(card["group"].toString(), "Global Select");
  EXPECT_EQ(card["subtitle"].toString(), "US");
  EXPECT_EQ(card["delay"].toLongLong(), 240);

  // Direct mode: nothing shown.
  s.tab = tab({});
  // Only the shown groups were emptied; allGroups still holds three. The card asks for an update
  // all the same, so it goes by the shown groups.
  vm.setSnapshot(s);
  EXPECT_TRUE(vm.empty());
  EXPECT_EQ(vm.selector()["subtitle"].toString(), "Click to update nodes");
}

/// Rows named by the letters of `names`; a digit after a letter is its delay.
std::vector<NodeRow> rowsOf(const std::string& names) {
  std::vector<NodeRow> rows;
  for (char c : names) {
    // The cast keeps a negative char out of isdigit, where it would be undefined behaviour.
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Needs a row to change, so a string must not begin with a digit. "ab2c" gives three rows,
      // of which b has the delay 2.
      rows.back().delay = c - '0';
      continue;
    }
    const QString n(QChar::fromLatin1(c));
    rows.push_back({n, n, "ss", "ss", {}});
  }
  return rows;
}

TEST_F(ProxiesViewTest, ANewNodeListIsTakenInPlaceByRemovingInsertingReorderingAndChangingRows) {
  struct Case {
    std::string from, to;
    // These count signals, not rows: neighbouring rows go in one signal. From "abcdef" to "abef" c
    // and d leave together, which is 1; to "bdf" a, c and e leave apart, which is 3. From "abcd"
    // to "dxb3" a and c leave, x comes in, b and d swap, and b gets a delay.
    int removed, inserted, reordered, changed;  // the signals each kind of change sends
  } cases[] = {
      {"abc", "abc", 0, 0, 0, 0},
      {"abc", "ab2c", 0, 0, 0, 1},
      {"abcdef", "a1b1cdef1", 0, 0, 0, 2},  // a and b in one run, f in another
      {"abcdef", "abef", 1, 0, 0, 0},
      {"abcdef", "bdf", 3, 0, 0, 0},
      {"abc", "xabyzc", 0, 2, 0, 0},
      {"abc", "cab", 0, 0, 1, 0},
      {"abcd", "dxb3", 2, 1, 1, 1},
      // A name listed twice is two rows: its second copy leaves alone.
      {"aba", "ab", 1, 0, 0, 0},
      {"", "abc", 0, 1, 0, 0},
      {"abc", "", 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ProxyNodes model;
    // Watches the model's signals and row counts for consistency during both assigns, and aborts
    // the run at the first breach.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Done before the spies exist, so that the inserts of this first fill are not counted.
    model.assign(rowsOf(c.from));
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved), inserted(&model, &QAbstractItemModel::rowsInserted),
        reordered(&model, &QAbstractItemModel::layoutChanged), changed(&model, &QAbstractItemModel::dataChanged),
        reset(&model, &QAbstractItemModel::modelReset);
    // Different strings in the table stand for different rows, so comparing the strings tells
    // whether assign has anything to report.
    EXPECT_EQ(model.assign(rowsOf(c.to)), c.from != c.to) << c.from << " → " << c.to;
    EXPECT_EQ(model.rows(), rowsOf(c.to)) << c.from << " → " << c.to;
    EXPECT_EQ(removed.size(), c.removed) << c.from << " → " << c.to;
    EXPECT_EQ(inserted.size(), c.inserted) << c.from << " → " << c.to;
    EXPECT_EQ(reordered.size(), c.reordered) << c.from << " → " << c.to;
    EXPECT_EQ(changed.size(), c.changed) << c.from << " → " << c.to;
    // A reset would make a view drop its delegates and scroll position, which taking the list in
    // place is there to avoid.
    EXPECT_EQ(reset.size(), 0) << c.from << " → " << c.to;
  }
}

TEST_F(ProxiesViewTest, AnEqualSnapshotBuildsNothingAndADelayChangesOneRow) {
  std::vector<Proxy> members;
  for (int i = 0; i < 20000; ++i) members.push_back({"node " + std::to_string(i), "Trojan"});
  Group proxy{GroupType::Selector, members, "node 0", {}, {}, "", "Proxy"};
  ProxiesSnapshot s;
  s.tab = tab({proxy});
  s.allGroups = {proxy};
  s.defaultTestUrl = "http://127.0.0.1:2/gen";
  ProxiesViewModel vm;
  vm.setSnapshot(s);
  ASSERT_EQ(vm.nodes().count(), 20000);
  QSignalSpy changed(&vm, &ProxiesViewModel::changed);
  QSignalSpy rows(&vm.nodes(), &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&vm.nodes(), &QAbstractItemModel::modelReset);
  // The same value again must stop at the comparison, without telling the views anything.
  vm.setSnapshot(s);
  EXPECT_EQ(changed.size(), 0);
  EXPECT_EQ(rows.size(), 0);
  // One node measured: one row told, the group's state as it was.
  models::DelayMap delays;
  common::OrderedMap<std::string, std::optional<std::int64_t>> at;
  at.set("node 777", 42);
  // The group has no test URL of its own, so its nodes are looked up under the default one.
  delays.set(s.defaultTestUrl, at);
  s.delays = delays;
  vm.setSnapshot(s);
  // The selected node is "node 0", so neither the group nor the card depends on the delay of node
  // 777.
  EXPECT_EQ(changed.size(), 0);
  ASSERT_EQ(rows.size(), 1);
  // The first two arguments of dataChanged are the first and last changed index; both being 777
  // means a range of one row.
  EXPECT_EQ(rows[0][0].value<QModelIndex>().row(), 777);
  EXPECT_EQ(rows[0][1].value<QModelIndex>().row(), 777);
  EXPECT_EQ(vm.nodes().rows()[777].delay.toLongLong(), 42);
  EXPECT_EQ(reset.size(), 0);
}

TEST_F(ProxiesViewTest, ANameTooLongToReadIsShownCutAndChosenWhole) {
  const std::string longName(2'000'000, 'n');
  Group proxy{GroupType::Selector, {{longName, "Trojan"}}, longName, {}, {}, "", "Proxy"};
  ProxiesSnapshot s;
  s.tab = tab({proxy});
  s.allGroups = {proxy};
  ProxiesViewModel vm;
  vm.setSnapshot(s);
  ASSERT_EQ(vm.nodes().count(), 1);
  // The whole name must survive, since the node is chosen by it; only the shown name is cut, to
  // 200 characters and an ellipsis.
  EXPECT_EQ(vm.nodes().rows()[0].name.size(), 2'000'000);
  EXPECT_EQ(vm.nodes().rows()[0].shownName, QString(200, u'n') + QString::fromUtf8("…"));
  EXPECT_LE(vm.selector()["subtitle"].toString().size(), 201);
}

TEST_F(ProxiesViewTest, LatencyButtonTestsTheCurrentGroupAndReports) {
  Group first{GroupType::Selector, {{"HK", "ss"}}, {}, {}, {}, "", "Proxy"};
  Group global{GroupType::Selector, {{"JP", "ss"}, {"US", "ss"}, {"JP", "ss"}}, {}, {}, "http://127.0.0.1:3/g", "", "GLOBAL"};
  // Declared before the view model, which keeps a plain pointer to it, so it is destroyed after
  // the model.
  testing::FakeProxyActions actions;
  ProxiesViewModel vm;
  vm.setActions(&actions);
  ProxiesSnapshot s;
  s.tab = tab({first, global}, "GLOBAL");
  s.allGroups = s.tab.groups;
  vm.setSnapshot(s);
  vm.sheetOpened();
  EXPECT_TRUE(vm.statusLine().isEmpty());
  vm.testGroup();
  ASSERT_EQ(actions.calls.size(), 1u);
  // GLOBAL is tested although Proxy is shown first, because it is the current group. Its repeated
  // JP is passed on as listed, with the group's own URL.
  EXPECT_EQ(actions.calls[0], "test JP US JP @http://127.0.0.1:3/g");
  // The outcome arrives through a future, so the event loop has to run before the line can appear.
  EXPECT_TRUE(QTest::qWaitFor([&] { return vm.statusLine()["kind"].toInt() == 1; }, 10000));
  EXPECT_EQ(vm.statusLine()["text"].toString(), "Node test completed");
  vm.sheetOpened();  // a new opening starts without a line
  EXPECT_TRUE(vm.statusLine().isEmpty());
}

// A future that already holds its result. Without finish the promise would cancel it on
// destruction; the future shares the state and outlives the promise.
template <class T>
QFuture<T> done(T v) {
  QPromise<T> p;
  p.start();
  p.addResult(std::move(v));
  p.finish();
  return p.future();
}
QFuture<void> doneVoid() {
  QPromise<void> p;
  p.start();
  p.finish();
  return p.future();
}
// The exception is stored in the future and thrown again to whoever reads or chains it, as with a
// step that fails after it has started.
QFuture<void> failed(const char* what) {
  QPromise<void> p;
  p.start();
  p.setException(std::make_exception_ptr(std::runtime_error(what)));
  p.finish();
  return p.future();
}

std::optional<MessageData> wait(QFuture<std::optional<MessageData>> f) {
  // Waits with the event loop running. On a timeout the test is marked failed and an empty line
  // returned, because result() would block on an unfinished future.
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.isFinished(); }, 10000));
  return f.isFinished() ? f.result() : MessageData{};
}

TEST_F(ProxiesViewTest, RenewalTexts) {
  using Fetched = std::expected<std::optional<std::string>, std::string>;
  std::vector<std::string> log;
  // Builds the steps for one case. The log is shared by reference and must outlive them; the rest
  // is captured by value, as the steps run after this call has returned.
  auto steps = [&](Fetched fetched, bool present, const char* updateError, const char* importError, bool gone) {
    RenewSteps s;
    s.sameAccount = [gone] { return !gone; };
    s.fetchSubscribeUrl = [fetched] { return done(fetched); };
    s.hasSubscriptionProfile = [present] { return present; };
    s.updateExisting = [&log, updateError](const std::string& url) {
      // Logged before the outcome is decided, so a failing step leaves its entry too.
      log.push_back("update " + url);
      return updateError ? failed(updateError) : doneVoid();
    };
    s.importNew = [&log, importError](const std::string& url) {
      log.push_back("import " + url);
      return importError ? failed(importError) : doneVoid();
    };
    return s;
  };
  const std::string url = "http://127.0.0.1:9/s?token=x";
  struct Case {
    Fetched fetched;
    bool present;
    const char* updateError;
    const char* importError;
    std::optional<MessageData> want;
    bool gone = false;  // the account the renewal began for went meanwhile
  } cases[] = {
      {std::optional<std::string>(), true, nullptr, nullptr, MessageData{"No found subscription", 2}},
      {std::optional<std::string>(""), true, nullptr, nullptr, MessageData{"No found subscription", 2}},
      {std::unexpected(std::string("Not signed in")), true, nullptr, nullptr,
       MessageData{"获取订阅信息失败: Not signed in", 2}},
      {std::optional<std::string>(url), true, nullptr, nullptr,
       MessageData{"Node subscription updated successfully", 1}},
      {std::optional<std::string>(url), true, "download failed", nullptr, MessageData{"更新配置失败: download failed", 2}},
      {std::optional<std::string>(url), false, nullptr, nullptr,
       MessageData{"Node subscription updated successfully", 1}},
      {std::optional<std::string>(url), false, nullptr, "bad profile", MessageData{"导入配置失败: bad profile", 2}},
      // Whatever the steps made of it, a renewal whose account went tells nobody.
      {std::optional<std::string>(url), false, nullptr, "dropped", std::nullopt, true},
      {std::unexpected(std::string("Not signed in")), true, nullptr, nullptr, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wait(renewSubscription(steps(c.fetched, c.present, c.updateError, c.importError, c.gone))), c.want)
        << (c.want ? c.want->text : "none");
  }
  // Five entries for nine cases: the two without an address and the two with a fetch error reach
  // neither step. The import whose account went is still logged, as the account is checked after
  // the step.
  EXPECT_EQ(log, (std::vector<std::string>{"update " + url, "update " + url, "import " + url, "import " + url,
                                           "import " + url}));
}

}  // namespace
}  // namespace app::proxies
