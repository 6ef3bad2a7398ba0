#pragma once
// The context the tunnel makes for every accepted stream connection.

#include "common/net/contract/conn.h"
#include "constant/conn_context.h"

namespace zentra::context {

/// Wraps the connection as a peekable one, stores the metadata and draws a
/// fresh random identifier.
constant::ConnContextPtr NewConnContext(common::net::ConnPtr conn, constant::MetadataPtr metadata);

}  // namespace zentra::context
