/*
 * Puts the group parser and a maker of plain select groups, given just a name and providers, into
 * shared slots, so that callers can reach both through the slots header alone.
 */
#include "adapter/outboundgroup/install.h"

#include "adapter/outboundgroup/parser.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/slots.h"
#include "config/group_options.h"

namespace zentra::adapter::outboundgroup {

void Install() {
  slots::ParseProxyGroup.Fill(ParseProxyGroup);
  slots::NewSelector.Fill([](const std::string& name,
                             std::vector<constant::provider::ProxyProviderPtr> providers) -> constant::ProxyAdapterPtr {
    config::GroupCommonOption o;
    o.Name = name;
    // No filters, so it cannot fail.
    return *NewSelector(o, std::move(providers));
  });
}

}  // namespace zentra::adapter::outboundgroup
