#pragma once
// Forward error correction of the KCP carrier: Reed-Solomon over GF(2^8)
// (polynomial 0x11d) with the systematic Vandermonde matrix, and the packet
// form around it. Each FEC packet is seqid (LE32) ‖ type (LE16: 0xf1 data,
// 0xf2 parity) ‖ shard; a data shard is size (LE16, counting itself) ‖ KCP
// bytes. Groups are `data + parity` consecutive seqids starting at a
// multiple of that sum; parity shards cover the group's data shards padded
// with zeros to the longest.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace zentra::transport::kcptun {

inline constexpr std::size_t kFecHeaderSize = 6;
inline constexpr std::size_t kFecHeaderSizePlus2 = 8;
inline constexpr std::uint16_t kTypeData = 0xf1;
inline constexpr std::uint16_t kTypeParity = 0xf2;

class ReedSolomon {
 public:
  ReedSolomon(int data, int parity);
  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  /// Fills `parity` (each as long as the data shards) from `data`.
  void Encode(const std::vector<std::span<const std::uint8_t>>& data,
              const std::vector<std::span<std::uint8_t>>& parity) const;
  /// Rebuilds the missing data shards: `shards` holds data then parity, each
  /// either empty (missing) or of one common length. False when fewer than
  /// `data` shards are present.
  bool ReconstructData(std::vector<std::vector<std::uint8_t>>& shards) const;

 private:
  int data_, parity_;
  // Rows of the encoding matrix, data + parity of them, `data_` wide.
  std::vector<std::vector<std::uint8_t>> matrix_;
};

/// Data packets parity brought back, in this process (for statistics).
std::uint64_t FecRecoveredTotal();

/// Adds the FEC header to outgoing packets and makes the parity packets.
class FecEncoder {
 public:
  FecEncoder(int data, int parity);
  /// `packet` starts with `kFecHeaderSizePlus2` free bytes before the KCP
  /// bytes; writes the header and size. Returns the parity packets (FEC
  /// header and shard) when this one completed a group.
  std::vector<std::vector<std::uint8_t>> Encode(std::span<std::uint8_t> packet);

 private:
  ReedSolomon rs_;
  int data_, shard_size_;
  std::uint32_t next_ = 0, paws_;
  std::vector<std::vector<std::uint8_t>> cache_;  // this group's data shards
  std::size_t max_size_ = 0;
};

/// Collects the shards of recent groups and gives back the KCP bytes of data
/// packets that parity brought back.
class FecDecoder {
 public:
  FecDecoder(int data, int parity);
  /// One FEC packet (header included). Returns recovered KCP byte runs.
  std::vector<std::vector<std::uint8_t>> Decode(std::span<const std::uint8_t> packet);

 private:
  struct Group {
    std::vector<std::vector<std::uint8_t>> shards;
    int present = 0;
    bool done = false;
  };
  ReedSolomon rs_;
  int data_, shard_size_;
  std::map<std::uint32_t, Group> groups_;
  std::deque<std::uint32_t> order_;
};

}  // namespace zentra::transport::kcptun
