#pragma once

// Waits for the view tests: run the event loop until what a test expects has
// happened (a condition holds and the scene's motion has come to rest),
// bounded by a generous time-out, instead of sleeping for a motion's length.

#include <QAbstractAnimation>
#include <QColor>
#include <QDebug>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QStringList>
#include <QTest>

#include <cmath>
#include <functional>

namespace app::widgets {

inline constexpr int kWaitTimeoutMs = 10000;

namespace wait_detail {

inline bool sameValue(const QVariant& a, const QVariant& b) {
  if (a.metaType() == QMetaType::fromType<QColor>() || b.metaType() == QMetaType::fromType<QColor>()) {
    const QColor x = a.value<QColor>(), y = b.value<QColor>();
    const auto near = [](float p, float q) { return std::abs(p - q) < 1.5f / 255; };
    return near(x.redF(), y.redF()) && near(x.greenF(), y.greenF()) && near(x.blueF(), y.blueF()) &&
           near(x.alphaF(), y.alphaF());
  }
  bool da = false, db = false;
  const double x = a.toDouble(&da), y = b.toDouble(&db);
  if (da && db) return std::abs(x - y) <= 1e-6 * std::max(1.0, std::abs(y));
  return a == b;
}

// What keeps `o` itself in motion, or nothing: a finite animation that runs,
// a transition that runs, a behaviour whose property has not reached its
// target, a stack view between pages.
inline QString motion(QObject* o) {
  const auto name = [o] { return QString::fromLatin1(o->metaObject()->className()) + " '" + o->objectName() + "'"; };
  if (auto* a = qobject_cast<QAbstractAnimation*>(o)) {
    if (a->state() == QAbstractAnimation::Running && a->loopCount() >= 0) return name() + " running";
    return {};
  }
  if (o->inherits("QQuickAbstractAnimation")) {
    // Infinite loops are negative in the declarative animations.
    if (o->property("running").toBool() && o->property("loops").toInt() >= 0) return name() + " running";
    return {};
  }
  if (o->inherits("QQuickTransition")) return o->property("running").toBool() ? name() + " running" : QString();
  if (o->inherits("QQuickStackView")) return o->property("busy").toBool() ? name() + " busy" : QString();
  if (o->inherits("QQuickBehavior")) {
    if (!o->property("enabled").toBool()) return {};
    const auto target = o->property("targetProperty").value<QQmlProperty>();
    if (!target.isValid()) return {};
    const QVariant now = target.read(), end = o->property("targetValue");
    if (!end.isValid() || sameValue(now, end)) return {};  // never run, or arrived
    return name() + " on " + QString::fromLatin1(target.object()->metaObject()->className()) + "." + target.name() +
           ": " + now.toString() + " towards " + end.toString();
  }
  return {};
}

// The motions under `o`, the first only unless `all`.
inline void motions(QObject* o, QSet<QObject*>& seen, QStringList& out, bool all) {
  if (!o || seen.contains(o) || (!all && !out.isEmpty())) return;
  seen.insert(o);
  if (QString m = motion(o); !m.isEmpty()) out << m;
  for (QObject* child : o->children()) motions(child, seen, out, all);
  if (auto* item = qobject_cast<QQuickItem*>(o))
    for (QQuickItem* child : item->childItems()) motions(child, seen, out, all);
}

inline QStringList motionsUnder(QObject* root, bool all) {
  QSet<QObject*> seen;
  QStringList out;
  if (auto* w = qobject_cast<QQuickWindow*>(root)) motions(w->contentItem(), seen, out, all);
  motions(root, seen, out, all);
  return out;
}

}  // namespace wait_detail

/// Whether anything under `root` (an item, a window or any object) is in motion.
inline bool inMotion(QObject* root) { return !wait_detail::motionsUnder(root, false).isEmpty(); }

/// Runs the event loop until `done` holds, for at most `timeoutMs`; whether it held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = kWaitTimeoutMs) {
  return QTest::qWaitFor(done, timeoutMs);
}

/// Runs the event loop until `done` (when given) holds and nothing under
/// `root` is in motion, for at most `timeoutMs`; whether both held. Pending
/// events run first, so that what the last input starts has started.
inline bool waitUntilSettled(QObject* root, const std::function<bool()>& done = {}, int timeoutMs = kWaitTimeoutMs) {
  QCoreApplication::processEvents();
  if (QTest::qWaitFor([&] { return (!done || done()) && !inMotion(root); }, timeoutMs)) return true;
  const QStringList still = wait_detail::motionsUnder(root, true);
  qWarning().noquote() << (done && !done() ? "the awaited condition did not hold" : "the condition held")
                       << "; still in motion:" << (still.isEmpty() ? QStringLiteral("nothing") : still.join("; "));
  return false;
}

}  // namespace app::widgets
