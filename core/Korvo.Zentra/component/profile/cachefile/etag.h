#pragma once
// The record kept per downloaded URL: the digest of the content an entity
// tag stands for, the tag, and when the record was written; stored as one
// MessagePack map {"Hash": bin, "ETag": str, "Time": timestamp}.

#include <chrono>
#include <string>
#include <string_view>

#include "common/utils/hash.h"

namespace zentra::component::profile::cachefile {

struct EtagWithHash {
  common::utils::HashType Hash;
  std::string ETag;
  /// Stored, never consulted; the epoch when absent or unreadable.
  std::chrono::system_clock::time_point Time{};
  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

/// The MessagePack map, the timestamp in the shortest of its three forms.
std::string EncodeEtag(const EtagWithHash& record);
/// Entries are taken by key name; a damaged value keeps the fields read
/// before the fault and leaves the others zero.
EtagWithHash DecodeEtag(std::string_view bytes);

}  // namespace zentra::component::profile::cachefile
