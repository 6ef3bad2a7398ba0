#pragma once
// IP fragments of UDP datagrams that reach our own UDP sockets, put together
// again (IPv4 and IPv6 alike): by source, destination and identification,
// in any order, overlaps taking the first bytes that came. At most
// `kReassemblies` datagrams wait at once (the one touched least recently
// goes first), each at most `kMaxAge` for its next fragment.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zentra::transport::wireguard {

class Reassembly {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReassemblies = 64;
  static constexpr std::chrono::seconds kMaxAge{30};
  /// The largest IP payload put together (the 16-bit IP length).
  static constexpr std::size_t kMaxPayload = 65535;

  /// One fragment: the bytes of the IP payload at `offset`, `more` when
  /// fragments follow it; `key` names the datagram (addresses and
  /// identification). The whole IP payload once nothing is missing.
  std::optional<std::vector<std::uint8_t>> Feed(const std::string& key, std::size_t offset, bool more,
                                                std::span<const std::uint8_t> data, Clock::time_point now);
  std::size_t Waiting() const { return bags_.size(); }

 private:
  struct Bag {
    std::vector<std::uint8_t> data;
    std::vector<std::pair<std::size_t, std::size_t>> have;  // [begin, end), sorted, apart
    std::size_t total = 0;                                  // 0 until the last fragment came
    Clock::time_point touched;
    std::list<std::string>::iterator order;
  };
  void Remove(std::map<std::string, Bag>::iterator it);

  std::map<std::string, Bag> bags_;
  std::list<std::string> order_;  // least recently touched first
};

}  // namespace zentra::transport::wireguard
