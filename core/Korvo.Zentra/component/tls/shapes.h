#pragma once
// The browser hello templates of our TLS core, by hello identity.

#include "component/tls/fingerprint.h"
#include "component/tls/hello.h"

namespace zentra::component::tls::core {

/// The template for `id`; the Chrome of the identity's family for versions
/// we hold no template of.
HelloSpec SpecOf(const ClientHelloID& id);

}  // namespace zentra::component::tls::core
