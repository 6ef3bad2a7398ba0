#pragma once
// The platform's part of opening a listening stream socket: plain TCP, or
// multipath TCP where the platform has it for listeners.

#include "common/errors/error.h"

namespace zentra::listener::inbound {

/// A new non-blocking, close-on-exec stream socket of `family`. With
/// `multipath` it is a multipath-TCP socket where the system has them, else
/// plain TCP (noted once in the log).
Result<int> OpenStreamSocket(int family, bool multipath);

/// Whether the socket is a multipath-TCP one.
bool IsMultipathSocket(int fd);

}  // namespace zentra::listener::inbound
