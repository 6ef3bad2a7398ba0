#include "app/common/reactive.h"

#include <algorithm>

namespace app::common {

StateNode::StateNode(StateGraph& graph, const std::vector<StateNode*>& inputs) : graph_(graph) {
  graph_.attach(this, inputs);
}

StateNode::~StateNode() { graph_.detach(this); }

void StateNode::sourceChanged() { graph_.changedSource(this); }

void StateGraph::attach(StateNode* node, const std::vector<StateNode*>& inputs) {
  node->order_ = nextOrder_++;
  node->inputs_ = inputs;
  for (StateNode* input : inputs) {
    node->rank_ = std::max(node->rank_, input->rank_ + 1);
    input->dependents_.push_back(node);
  }
}

void StateGraph::enqueueDependents(StateNode* node) {
  for (StateNode* d : node->dependents_) {
    if (!d->queued_) {
      d->queued_ = true;
      queue_.emplace(Key{d->rank_, d->order_}, d);
    }
  }
}

void StateGraph::announce(StateNode* node) {
  if (node->announced_) return;
  node->announced_ = true;
  announce_.emplace_back(node);
}

void StateGraph::detach(StateNode* node) {
  if (node->queued_) queue_.erase(Key{node->rank_, node->order_});
  for (StateNode* input : node->inputs_) std::erase(input->dependents_, node);
  for (StateNode* d : node->dependents_) std::erase(d->inputs_, node);
}

void StateGraph::changedSource(StateNode* node) {
  announce(node);
  enqueueDependents(node);
  if (batchDepth_ == 0) flush();
}

void StateGraph::batch(const std::function<void()>& fn) {
  ++batchDepth_;
  fn();
  if (--batchDepth_ == 0) flush();
}

void StateGraph::flush() {
  // A listener that changes a source while the signals go out starts another
  // round of the loop below instead of a nested one.
  if (flushing_) return;
  flushing_ = true;
  // A computation or listener that throws leaves the graph usable for the next change.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{flushing_};
  while (!queue_.empty() || !announce_.empty()) {
    // Lowest rank first: every input of a value is final before the value is computed.
    while (!queue_.empty()) {
      auto first = queue_.begin();
      StateNode* node = first->second;
      queue_.erase(first);
      node->queued_ = false;
      ++recomputations_;
      if (!node->recompute()) continue;
      announce(node);
      enqueueDependents(node);
    }
    std::vector<QPointer<StateNode>> announce;
    announce.swap(announce_);
    for (auto& node : announce) {
      if (!node) continue;
      node->announced_ = false;
      emit node->changed();
    }
  }
}

}  // namespace app::common
