#pragma once
// The browser hello templates of our TLS core, by hello identity.

#include "component/tls/fingerprint.h"
#include "component/tls/hello.h"

namespace zentra::component::tls::core {

/// The template for `id`; the Chrome of the identity's family for versions
/// we hold no template of.
HelloSpec SpecOf(const ClientHelloID& id);

/// A plain library hello of our core (no GREASE, no shuffling, no padding),
/// offering `alpn`: the client used when Encrypted Client Hello is asked for
/// without a browser hello.
HelloSpec StandardSpec(std::vector<std::string> alpn);

}  // namespace zentra::component::tls::core
