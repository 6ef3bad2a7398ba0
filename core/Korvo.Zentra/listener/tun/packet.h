#pragma once
// The IP packet views, builders and reassembly, under the name the TUN code
// uses for them.

#include "common/ippacket/packet.h"
#include "common/ippacket/reassembly.h"

namespace zentra::listener::tun::packet {
using namespace common::ippacket;
}  // namespace zentra::listener::tun::packet
