/*
 * Registers a callback that builds a dispatcher from the given configuration, passes it to the
 * tunnel and returns the build error.
 */
#include "component/sniffer/install.h"

#include "component/sniffer/dispatcher.h"
#include "component/sniffer/slots.h"

namespace zentra::component::sniffer {

void Install() {
  slots::Update.Fill([](const config::SnifferConfig& cfg) -> Result<void> {
    auto [dispatcher, err] = NewDispatcher(cfg);
    tunnel::UpdateSniffer(std::move(dispatcher));
    return err;
  });
}

}  // namespace zentra::component::sniffer
