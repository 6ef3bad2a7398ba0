#pragma once
// Relaying two stream connections, half-closing, and small connection helpers.

#include <cstdint>
#include <memory>
#include <span>

#include "common/net/contract/conn.h"

namespace zentra::common::net {

/// Copies both directions until both have ended. A direction whose source
/// ended cleanly half-closes its destination (`CloseWrite`), so the other
/// direction carries on; a failed direction closes its destination, which
/// ends the other. Both connections are closed when it returns; nothing is
/// reported. Both must live on the calling task's executor.
Task<void> Relay(Conn& left, Conn& right);

/// `Relay` on tasks of their own that own both connections; returns at once,
/// so that nothing of the caller stays for the connection's life. Both are
/// closed, then released, once both directions have ended. `ex` is the
/// connections' executor.
void SpawnRelay(const boost::asio::any_io_executor& ex, ConnPtr left, std::shared_ptr<Conn> right);

/// Half-closes `c` at the first layer that can, else closes it.
void CloseWrite(Conn& c);

/// Whether a layer of `layer` still waits for its first write to carry its
/// handshake.
bool NeedHandshake(Layer* layer);

/// Applies the WebSocket masking key in place: byte i is XORed with byte
/// (i mod 4) of `key` in little-endian order (byte 0 is its lowest 8 bits).
void MaskWebSocket(std::uint32_t key, std::span<std::byte> payload);

}  // namespace zentra::common::net
