#include "transport/wireguard/reassembly.h"

#include <algorithm>

namespace zentra::transport::wireguard {

void Reassembly::Remove(std::map<std::string, Bag>::iterator it) {
  order_.erase(it->second.order);
  bags_.erase(it);
}

std::optional<std::vector<std::uint8_t>> Reassembly::Feed(const std::string& key, std::size_t offset, bool more,
                                                          std::span<const std::uint8_t> data, Clock::time_point now) {
  while (!order_.empty()) {
    auto oldest = bags_.find(order_.front());
    if (now - oldest->second.touched <= kMaxAge) break;
    Remove(oldest);
  }
  const std::size_t end = offset + data.size();
  if (end > kMaxPayload || (data.empty() && more)) return std::nullopt;
  auto it = bags_.find(key);
  if (it == bags_.end()) {
    if (bags_.size() >= kReassemblies) Remove(bags_.find(order_.front()));
    it = bags_.emplace(key, Bag{}).first;
    it->second.order = order_.insert(order_.end(), key);
  }
  Bag& b = it->second;
  b.touched = now;
  order_.splice(order_.end(), order_, b.order);
  // A last fragment that disagrees with one seen before, or bytes past the
  // end: the datagram cannot be put together.
  if ((!more && b.total != 0 && b.total != end) || (b.total != 0 && end > b.total) ||
      (!more && !b.have.empty() && b.have.back().second > end)) {
    Remove(it);
    return std::nullopt;
  }
  if (!more) b.total = end;
  if (b.data.size() < end) b.data.resize(end);
  // The bytes not there yet are copied; the intervals merge.
  std::size_t at = offset;
  for (const auto& [from, to] : b.have) {
    if (to <= at) continue;
    if (from >= end) break;
    if (from > at) std::copy(data.begin() + (at - offset), data.begin() + (from - offset), b.data.begin() + at);
    at = std::max(at, to);
  }
  if (at < end) std::copy(data.begin() + (at - offset), data.end(), b.data.begin() + at);
  b.have.emplace_back(offset, end);
  std::sort(b.have.begin(), b.have.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& r : b.have) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  b.have = std::move(merged);
  if (b.total == 0 || b.have.size() != 1 || b.have[0].first != 0 || b.have[0].second != b.total) return std::nullopt;
  std::vector<std::uint8_t> whole = std::move(b.data);
  whole.resize(b.total);
  Remove(it);
  return whole;
}

}  // namespace zentra::transport::wireguard
