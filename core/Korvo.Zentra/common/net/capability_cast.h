#pragma once
// Capability look-ups for the relay's hot path: `dynamic_cast` answers
// remembered per dynamic type, so that a copy routine asking the same few
// questions of every layer of every connection pays for each question once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <typeinfo>

#include "common/net/conn.h"

namespace zentra::common::net {

/// `dynamic_cast<T*>(layer)`, remembered per dynamic type and thread. A cross
/// cast in these classes of many bases costs about a thousand instructions;
/// the answer (where `T` lies inside the whole object, or that it is not
/// there) is the same for every object of one dynamic type.
template <class T>
T* CapabilityCast(Layer* layer) {
  if (layer == nullptr) return nullptr;
  struct Entry {
    const std::type_info* type = nullptr;
    std::ptrdiff_t offset = 0;
  };
  static constexpr std::ptrdiff_t kAbsent = PTRDIFF_MIN;
  thread_local std::array<Entry, 16> cache{};
  thread_local std::size_t next = 0;
  const std::type_info* type = &typeid(*layer);
  auto* whole = static_cast<char*>(dynamic_cast<void*>(layer));
  for (const Entry& e : cache) {
    if (e.type != type) continue;
    return e.offset == kAbsent ? nullptr : reinterpret_cast<T*>(whole + e.offset);
  }
  T* found = dynamic_cast<T*>(layer);
  cache[next++ % cache.size()] = {type, found != nullptr ? reinterpret_cast<char*>(found) - whole : kAbsent};
  return found;
}

/// `FindCapability` through `CapabilityCast`.
template <class T>
T* FindCapabilityCached(Layer* layer) {
  for (int depth = 0; layer != nullptr && depth < 64; ++depth) {
    if (auto* found = CapabilityCast<T>(layer)) return found;
    auto* wrapper = CapabilityCast<Wrapper>(layer);
    if (wrapper == nullptr) return nullptr;
    layer = wrapper->Upstream();
  }
  return nullptr;
}

}  // namespace zentra::common::net
