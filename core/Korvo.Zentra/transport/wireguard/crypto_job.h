#pragma once
// One transport message of a device on its way to be sealed or opened on
// another context, and the session key it is sealed under.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/netip/addr.h"
#include "transport/wireguard/crypto.h"

namespace zentra::transport::wireguard {

/// The key of one direction of a session, shared with the contexts that seal
/// or open under it; wiped when the last holder lets it go. `id` tells
/// sessions apart for the contexts' key caches.
struct SessionKey {
  SessionKey(const Key& k, std::uint64_t i) : key(k), id(i) {}
  ~SessionKey() { Wipe(key); }
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  Key key;
  std::uint64_t id;
};

/// One transport message on its way through a context and back.
struct CryptoJob {
  std::shared_ptr<const SessionKey> key;
  std::uint64_t counter = 0;
  bool seal = true;
  /// Sealing: header, padded plain text and room for the tag, sealed in
  /// place. Opening: the message as received; on success its body holds the
  /// plain text.
  std::vector<std::uint8_t> msg;
  /// Set on the context: whether it sealed, or the message authenticated.
  bool ok = false;
  /// Set on the device's executor once the job came back.
  bool done = false;
  // The device's own bookkeeping, untouched on the context.
  std::weak_ptr<void> lane;
  common::netip::AddrPort from;
  std::uint32_t receiver = 0;
  std::uint64_t keypair = 0;
};
using CryptoJobPtr = std::shared_ptr<CryptoJob>;

/// Seals or opens one job with `cipher`, a context kept for the job's key.
void RunCryptoJob(CryptoJob& job, AeadKey& cipher);

}  // namespace zentra::transport::wireguard
