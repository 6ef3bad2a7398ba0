/*
 * Turns a controller name into a newly built sender and installs it on a connection. The factory
 * does the choosing; the installer passes on what it returns and leaves the connection untouched
 * when that is null.
 */
#include "transport/tuic/common/congestion.h"

#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion/cubic.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace zentra::transport::tuic {

namespace cc = common::congestion;

common::congestion::CongestionControlPtr NewCongestionController(std::string_view name, int cwnd,
                                                                 std::uint16_t packet_size) {
  // Static because the senders are given its address and may live as long as their connections.
  static const cc::DefaultClock clock;
  // Counted in packets: cwnd 10 with P 1400 gives second-generation BBR 14000 bytes.
  const cc::ByteCount window = cwnd == 0 ? 32 : cwnd;
  const cc::ByteCount p = packet_size;
  if (name == "cubic" || name == "new_reno")
    return std::make_unique<congestion::CubicSender>(&clock, name == "new_reno", p, 32 * p, 20000 * p);
  if (name == "bbr" || name == "bbr_zentra_v2")
    return std::make_unique<congestion_v2::BbrSender>(&clock, p, window * p, 20000 * p);
  if (name == "bbr_zentra_v1") return std::make_unique<congestion::BbrSender>(&clock, p, window * 1280, 12800000);
  return nullptr;
}

void SetCongestionController(quic::Connection& connection, std::string_view name, int cwnd,
                             std::uint16_t packet_size) {
  if (auto c = NewCongestionController(name, cwnd, packet_size)) connection.SetCongestionControl(std::move(c));
}

}  // namespace zentra::transport::tuic
