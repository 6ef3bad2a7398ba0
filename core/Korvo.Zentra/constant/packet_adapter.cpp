/*
 * Pairs a received UDP packet with its connection record and a session key, and decides where a
 * packet's session runs. The adapter forwards data, replies and placement to the packet it holds,
 * and shares the record with its other holders.
 */
#include <atomic>

#include "constant/tunnel.h"

namespace zentra::constant {

namespace {

class packetAdapter final : public PacketAdapter {
 public:
  // The key is read from packet_, not from the parameter, which is empty once moved from. This
  // relies on packet_ being declared before key_.
  packetAdapter(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(packet_->LocalAddr().String()) {}

  std::span<const std::byte> Data() const override { return packet_->Data(); }
  // The packet's buffer goes back to a pool: a second release would hand it
  // out twice, so only the first call reaches the packet.
  void Drop() override {
    if (!dropped_.exchange(true, std::memory_order_acq_rel)) packet_->Drop();
  }
  net_addr LocalAddr() const override { return packet_->LocalAddr(); }
  UDPPlacement Placement() const override { return packet_->Placement(); }
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const net_addr& from) override {
    return packet_->WriteBackTo(data, from);
  }
  const std::string& Key() const override { return key_; }
  constant::Metadata& Metadata() const override { return *metadata_; }
  MetadataPtr SharedMetadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
  std::atomic<bool> dropped_{false};
};

}  // namespace

UDPPlacement UDPPacket::Placement() const {
  // Beside is tested first, so it wins for a packet carrying both markers.
  if (dynamic_cast<const UDPPacketStepsBeside*>(this) != nullptr) return UDPPlacement::kBeside;
  if (dynamic_cast<const UDPPacketRepliesAnywhere*>(this) != nullptr) return UDPPlacement::kAnywhere;
  return UDPPlacement::kReader;
}

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  // Records are compared by identity, not content. On a match the result points at the adapter but
  // shares ownership of the packet, so nothing is wrapped twice.
  if (auto* own = packet->AsAdapter(); own != nullptr && &own->Metadata() == metadata.get())
    return PacketAdapterPtr(std::move(packet), own);
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace zentra::constant
