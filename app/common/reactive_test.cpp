/*
 * Checks how a change to a stored value travels through a graph of derived nodes: how often they
 * are computed, when listeners are told and what they see. Each test builds its own graph and a
 * plain value outside it, which a notifier reads and writes through two functions, so the stored
 * value can be compared with what is announced. Computed nodes list the nodes they depend on and
 * read them again in their function. Graph and sources are declared before the nodes that refer to
 * them, so they are destroyed last.
 */
#include "app/common/reactive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace app::common {
namespace {

// The notifier's functions keep a reference to this object, so it must outlive the notifier.
// `mirrored` gets one entry for each write, which shows writes that leave `stored` equal.
template <class T>
struct Source {
  T stored{};
  std::vector<T> mirrored;
};

template <class T>
Notifier<T> makeNotifier(StateGraph& g, Source<T>& s) {
  // Returned as a temporary, the notifier is built straight in the caller's variable, so it never
  // changes its address.
  return Notifier<T>(g, [&s] { return s.stored; }, [&s](const T& v) {
    s.stored = v;
    s.mirrored.push_back(v);
  });
}

// Counts the computations and told of a value.
template <class T>
struct Probe {
  int computed = 0;
  int told = 0;
};

TEST(ReactiveTest, DiamondIsComputedAndAnnouncedOncePerChange) {
  StateGraph g;
  Source<int> s;
  Notifier<int> a(g, [&s] { return s.stored; }, [&s](const int& v) { s.stored = v; });
  Probe<int> pb, pc, pd;
  // The comma operator counts the run and then yields the value on its right.
  Computed<int> b(g, {&a}, [&] { return ++pb.computed, a.value() + 1; });
  Computed<int> c(g, {&a}, [&] { return ++pc.computed, a.value() * 2; });
  // d reads a directly and through b and c, as the tray state reads the overlay.
  std::vector<int> seen;
  Computed<int> d(g, {&a, &b, &c}, [&] {
    ++pd.computed;
    return a.value() + b.value() + c.value();
  });
  QObject::connect(&d, &StateNode::changed, [&] {
    ++pd.told;
    seen.push_back(d.value());
  });
  // Computations made while the graph was being built must not count, only those caused by the
  // change below.
  pb.computed = pc.computed = pd.computed = 0;

  a.setValue(5);
  EXPECT_EQ(d.value(), 5 + 6 + 10);
  EXPECT_EQ(pb.computed, 1);
  EXPECT_EQ(pc.computed, 1);
  EXPECT_EQ(pd.computed, 1);
  EXPECT_EQ(pd.told, 1);
  // One entry of 21 also rules out a half-updated view: with b and c still at 1 and 0, the
  // listener would have seen 5 + 1 + 0 = 6.
  EXPECT_EQ(seen, std::vector<int>{21});
}

TEST(ReactiveTest, MirrorRunsBeforeListenersAndEqualValuesChangeNothing) {
  StateGraph g;
  Source<std::string> s;
  auto n = makeNotifier(g, s);
  std::vector<std::string> storedWhenTold;
  // The listener reads the storage, not the node, so it shows that the new value was written
  // before anyone was told.
  QObject::connect(&n, &StateNode::changed, [&] { storedWhenTold.push_back(s.stored); });
  EXPECT_TRUE(n.setValue("x"));
  EXPECT_FALSE(n.setValue("x"));
  EXPECT_EQ(storedWhenTold, std::vector<std::string>{"x"});
  // The second, equal value is not even written to the storage.
  EXPECT_EQ(s.mirrored.size(), 1u);
}

TEST(ReactiveTest, ListsAlwaysCountAsChangedAndNaNNeverEqualsItself) {
  StateGraph g;
  Source<std::vector<int>> list;
  auto l = makeNotifier(g, list);
  EXPECT_TRUE(l.setValue({1, 2}));
  EXPECT_TRUE(l.setValue({1, 2}));  // a new list with the same items is a new value
  Source<double> real;
  auto r = makeNotifier(g, real);
  // NaN compares unequal to itself, so setting it twice is two changes, while the second 0.0 below
  // equals the first.
  EXPECT_TRUE(r.setValue(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(r.setValue(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(r.setValue(0.0));
  EXPECT_FALSE(r.setValue(0.0));
}

TEST(ReactiveTest, SelectionsStopChangesThatDoNotTouchThePartRead) {
  StateGraph g;
  Source<std::pair<int, int>> s;
  auto pair = makeNotifier(g, s);
  Computed<int> first(g, {&pair}, [&] { return pair.value().first; });
  int computed = 0;
  Computed<int> twice(g, {&first}, [&] { return ++computed, first.value() * 2; });
  computed = 0;
  // The pair changes from (0, 0) to (0, 7), but `first` stays 0, so the change stops there and
  // `twice` is not computed.
  pair.setValue({0, 7});
  EXPECT_EQ(computed, 0);
  pair.setValue({3, 7});
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(twice.value(), 6);
}

TEST(ReactiveTest, BatchMakesOneChangeOfSeveralSources) {
  StateGraph g;
  Source<int> sa, sb;
  auto a = makeNotifier(g, sa);
  auto b = makeNotifier(g, sb);
  int told = 0;
  Computed<int> sum(g, {&a, &b}, [&] { return a.value() + b.value(); });
  QObject::connect(&sum, &StateNode::changed, [&] { ++told; });
  // Set one by one, the sources would take the sum through 1 to 3 and tell the listener twice.
  g.batch([&] {
    a.setValue(1);
    b.setValue(2);
  });
  EXPECT_EQ(sum.value(), 3);
  EXPECT_EQ(told, 1);
}

TEST(ReactiveTest, AListenerThatChangesASourceStartsAnotherRound) {
  StateGraph g;
  Source<int> s;
  auto a = makeNotifier(g, s);
  Computed<int> doubled(g, {&a}, [&] { return a.value() * 2; });
  std::vector<int> seen;
  QObject::connect(&doubled, &StateNode::changed, [&] {
    seen.push_back(doubled.value());
    // The write happens while the listener is being told. The values 1, 2 and 3 give 2, 4 and 6,
    // and the condition ends the rounds at 3.
    if (a.value() < 3) a.setValue(a.value() + 1);
  });
  a.setValue(1);
  EXPECT_EQ(seen, (std::vector<int>{2, 4, 6}));
}

TEST(ReactiveTest, SimpleValuesReachQmlThroughTheValueProperty) {
  StateGraph g;
  Source<std::optional<std::int64_t>> s;
  auto n = makeNotifier(g, s);
  // An empty optional shows as an invalid QVariant.
  EXPECT_FALSE(n.property("value").isValid());
  n.setValue(42);
  EXPECT_EQ(n.property("value").toLongLong(), 42);
  Computed<std::string> text(g, {&n}, [&] { return n.value() ? std::to_string(*n.value()) : ""; });
  EXPECT_EQ(text.property("value").toString(), "42");
  // A list has no form in the property, so it reads as invalid although the node holds a value.
  Computed<std::vector<int>> list(g, {&n}, [] { return std::vector<int>{1}; });
  EXPECT_FALSE(list.property("value").isValid());
}

TEST(ReactiveTest, FamiliesShareOneValuePerArgument) {
  StateGraph g;
  Source<int> s;
  auto a = makeNotifier(g, s);
  int made = 0;
  Family<int, int> plus([&](const int& k) {
    ++made;
    // `k` is captured by value because the function runs again on later changes, when the
    // reference passed to the factory may be gone.
    return std::make_unique<Computed<int>>(g, std::vector<StateNode*>{&a}, [&a, k] { return a.value() + k; });
  });
  // Equal addresses show that the second call returns the node made by the first.
  EXPECT_EQ(&plus(1), &plus(1));
  EXPECT_EQ(made, 1);
  a.setValue(10);
  // The node made before the change still follows its source: 10 + 1. The one for 2 is made only
  // now and starts from 10.
  EXPECT_EQ(plus(1).value(), 11);
  EXPECT_EQ(plus(2).value(), 12);
}

}  // namespace
}  // namespace app::common
