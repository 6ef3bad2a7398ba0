#pragma once
// Turns one proxy entry (of "proxies" or of a provider's list) into a ready
// proxy: the adapter of its "type", closed once nothing uses it, wrapped with
// its health state.

#include <memory>

#include "adapter/proxy.h"
#include "common/value/value.h"

namespace zentra::adapter {

/// "missing type" when "type" is absent or no text; "unsupport proxy type: %s"
/// for a keyword no kind has; the decoder's and constructor's errors as they
/// are.
Result<std::shared_ptr<Proxy>> ParseProxy(const common::value::Map& mapping);

}  // namespace zentra::adapter
