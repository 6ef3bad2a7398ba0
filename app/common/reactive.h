#pragma once

// The app's reactive state: source values (the notifiers) and values derived
// from them, in one graph per state. A change of a source recomputes each
// derived value that depends on it exactly once, in dependency order (a value
// reached along two paths is not computed or announced twice), and every
// value whose result is unequal to its previous one then emits `changed`.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/common/base/ordered_map.h"

namespace app::common {

class StateGraph;

/// One value of a state graph. Views and listeners connect to `changed`;
/// QML binds to `value`, which numbers, texts, booleans and enumerations
/// (and none of them) fill, and records leave empty.
class StateNode : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ variant NOTIFY changed)

 public:
  ~StateNode() override;
  virtual QVariant variant() const { return {}; }
  /// 0 for a source, one more than its deepest input for a derived value.
  int rank() const { return rank_; }

 signals:
  /// The value is now unequal to what it was; every value of the same change is already up to date.
  void changed();

 protected:
  StateNode(StateGraph& graph, const std::vector<StateNode*>& inputs);
  /// Computes the value again from the inputs; true when it changed.
  virtual bool recompute() { return false; }
  /// Tells the graph that this source's value changed.
  void sourceChanged();

  StateGraph& graph_;

 private:
  friend class StateGraph;
  int rank_ = 0;
  std::uint64_t order_ = 0;  // creation order, to break ties between equal ranks
  std::vector<StateNode*> inputs_;
  std::vector<StateNode*> dependents_;
  bool queued_ = false;     // waits to be computed again
  bool announced_ = false;  // waits to emit `changed`
};

/// Carries the changes of sources to the derived values. Single-threaded: the
/// app's event loop owns it.
class StateGraph {
 public:
  StateGraph() = default;
  StateGraph(const StateGraph&) = delete;
  StateGraph& operator=(const StateGraph&) = delete;

  /// Runs `fn`, holding back recomputation and signals until it returns, so
  /// that several source changes make one change of each derived value.
  void batch(const std::function<void()>& fn);
  /// How many derived values have been computed again, for tests and benchmarks.
  std::uint64_t recomputations() const { return recomputations_; }

 private:
  friend class StateNode;
  void attach(StateNode* node, const std::vector<StateNode*>& inputs);
  void detach(StateNode* node);
  void changedSource(StateNode* node);
  void flush();
  void enqueueDependents(StateNode* node);
  void announce(StateNode* node);

  struct Key {
    int rank;
    std::uint64_t order;
    bool operator<(const Key& o) const { return rank != o.rank ? rank < o.rank : order < o.order; }
  };
  std::map<Key, StateNode*> queue_;
  std::vector<QPointer<StateNode>> announce_;
  std::uint64_t nextOrder_ = 1;
  std::uint64_t recomputations_ = 0;
  int batchDepth_ = 0;
  bool flushing_ = false;
};

/// The value of `v` for QML: numbers, texts, booleans and enumerations (as
/// their index); none and every other type give an empty value.
template <class T>
QVariant toVariant(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return QVariant::fromValue(v);
  } else if constexpr (std::is_enum_v<T>) {
    return QVariant::fromValue(static_cast<int>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return QVariant(QString::fromStdString(v));
  } else if constexpr (requires { typename T::value_type; v.has_value(); *v; } &&
                       !std::is_same_v<T, std::string>) {
    return v ? toVariant(*v) : QVariant();
  } else {
    return {};
  }
}

/// The change test of a source: records, numbers, texts and enumerations by
/// value (a record's maps also by their order, see `equalInOrder`); lists and maps always count as changed when set, because a list or
/// map is published as a new value (readers never see it change in place).
template <class T>
struct IsCollection : std::false_type {};
template <class T, class A>
struct IsCollection<std::vector<T, A>> : std::true_type {};
template <class K, class V>
struct IsCollection<OrderedMap<K, V>> : std::true_type {};

template <class T>
bool sameValue(const T& a, const T& b) {
  if constexpr (IsCollection<T>::value) {
    return false;
  } else {
    return equalInOrder(a, b);  // a NaN is never equal, so it always counts as a change
  }
}

/// A source value: one field of the app's state. Setting it runs the change
/// test; a changed value is first written through `mirror` (into the global
/// state) and only then passed on to derived values and listeners.
template <class T>
class Notifier : public StateNode {
 public:
  using Mirror = std::function<void(const T&)>;
  using Read = std::function<T()>;

  /// Starts from `read()`; `mirror` receives every changed value.
  Notifier(StateGraph& graph, Read read, Mirror mirror)
      : StateNode(graph, {}), read_(std::move(read)), mirror_(std::move(mirror)), value_(read_()) {}

  const T& value() const { return value_; }
  QVariant variant() const override { return toVariant(value_); }

  /// Stores `next`; true when it counted as a change.
  bool setValue(T next) {
    if (sameValue(value_, next)) return false;
    value_ = std::move(next);
    if (mirror_) mirror_(value_);
    sourceChanged();
    return true;
  }

  /// Stores what `change` makes of the current value.
  template <class F>
  bool update(F&& change) {
    return setValue(std::forward<F>(change)(value_));
  }

  /// Takes the value from the global state again (after it was replaced
  /// whole there); announced like a change when it differs.
  void reload() {
    T next = read_();
    if (sameValue(value_, next)) return;
    value_ = std::move(next);
    sourceChanged();
  }

 private:
  Read read_;
  Mirror mirror_;
  T value_;
};

/// A value derived from other values of the same graph by a pure function;
/// computed at construction and again whenever an input changed.
template <class T>
class Computed : public StateNode {
 public:
  Computed(StateGraph& graph, const std::vector<StateNode*>& inputs, std::function<T()> compute)
      : StateNode(graph, inputs), compute_(std::move(compute)), value_(compute_()) {}

  const T& value() const { return value_; }
  QVariant variant() const override { return toVariant(value_); }

 protected:
  bool recompute() override {
    T next = compute_();
    if (equalInOrder(next, value_)) return false;
    value_ = std::move(next);
    return true;
  }

 private:
  std::function<T()> compute_;
  T value_;
};

/// Derived values that take an argument: one `Computed` per distinct argument,
/// made on first use and shared by every caller with an equal argument.
template <class Arg, class T>
class Family {
 public:
  using Make = std::function<std::unique_ptr<Computed<T>>(const Arg&)>;
  explicit Family(Make make) : make_(std::move(make)) {}

  Computed<T>& operator()(const Arg& arg) {
    auto it = nodes_.find(arg);
    if (it == nodes_.end()) it = nodes_.emplace(arg, make_(arg)).first;
    return *it->second;
  }

 private:
  Make make_;
  std::map<Arg, std::unique_ptr<Computed<T>>> nodes_;
};

}  // namespace app::common
