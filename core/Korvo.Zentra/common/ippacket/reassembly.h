#pragma once
// Reassembly of IP fragments (IPv4 and IPv6), as read from a device. A
// datagram is held until all its pieces are in, then handed back whole; it is
// bounded by a timeout, by the bytes one source may hold and by the bytes all
// sources together hold. Overlapping pieces are refused: the whole datagram
// is dropped and its later pieces with it (only an exact repeat of a piece is
// taken as a harmless duplicate).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "common/ippacket/packet.h"

namespace zentra::common::ippacket {

struct ReassemblyLimits {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  std::size_t max_held_bytes = 4u << 20;      ///< all datagrams being reassembled
  std::size_t max_source_bytes = 1u << 20;    ///< those of one source address
  std::size_t max_source_datagrams = 64;      ///< datagrams of one source at once
};

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Reassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  /// Takes one fragment; returns the whole datagram (an IP packet with no
  /// fragment left in its headers) when this piece completed it.
  std::optional<std::vector<std::byte>> Add(const Fragment& f, Clock::time_point now);
  /// Drops what waited longer than the timeout.
  void Expire(Clock::time_point now);

  std::size_t HeldBytes() const { return held_; }
  std::size_t Datagrams() const { return table_.size(); }
  /// Fragments refused (overlaps, bounds, bad lengths) since the start.
  std::size_t Refused() const { return refused_; }

 private:
  using Key = std::tuple<int, Addr, Addr, std::uint32_t, std::uint8_t>;
  struct Datagram {
    Clock::time_point first;
    std::vector<std::byte> head;  // from the piece at offset 0
    std::size_t next_header_at = 0;
    std::map<std::size_t, std::vector<std::byte>> pieces;  // by offset
    std::size_t have = 0;                                  // payload bytes held
    std::optional<std::size_t> total;                      // known from the last piece
    bool dead = false;  // refused: later pieces are dropped until it times out
  };
  struct SourceUse {
    std::size_t bytes = 0, datagrams = 0;
  };

  std::size_t Held(const Datagram& d) const { return d.head.size() + d.have; }
  void Release(std::map<Key, Datagram>::iterator it);
  void Kill(Datagram& d, const Addr& src);
  std::vector<std::byte> Join(const Datagram& d, int version, std::uint8_t proto) const;

  ReassemblyLimits limits_;
  std::map<Key, Datagram> table_;
  std::map<Addr, SourceUse> sources_;
  std::size_t held_ = 0;
  std::size_t refused_ = 0;
};

}  // namespace zentra::common::ippacket
