#pragma once
// YAML conversions of the atomic holders (link yaml-cpp where used).

#include <yaml-cpp/yaml.h>

#include "common/atomic/atomic.h"

namespace zentra::common::atomic {

/// Decodes a node into the holder; on failure the value is left as it was.
template <class H>
bool DecodeYaml(const YAML::Node& node, H& holder) {
  try {
    holder.Store(node.as<decltype(holder.Load())>());
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

template <class H>
YAML::Node EncodeYaml(const H& holder) {
  return YAML::Node(holder.Load());
}

}  // namespace zentra::common::atomic
