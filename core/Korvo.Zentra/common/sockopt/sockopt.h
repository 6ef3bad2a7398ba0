#pragma once
// Address and port reuse for sockets that several listeners share.

#include "common/errors/error.h"
#include "common/net/contract/conn.h"

namespace zentra::common::sockopt {

/// Sets SO_REUSEADDR and then SO_REUSEPORT on `fd`; both are attempted and the
/// first failure is returned.
Result<void> RawConnReuseaddr(int fd);

/// Applies `RawConnReuseaddr` to the socket below `conn`; a connection without
/// a socket of its own is left alone.
Result<void> UDPReuseaddr(net::PacketConn& conn);

}  // namespace zentra::common::sockopt
