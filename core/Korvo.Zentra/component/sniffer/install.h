#pragma once
// Fills the sniffer's slots: an applied configuration builds the dispatcher
// and hands it to the tunnel.

namespace zentra::component::sniffer {

void Install();

}  // namespace zentra::component::sniffer
