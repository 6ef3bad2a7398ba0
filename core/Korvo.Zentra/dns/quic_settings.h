#pragma once
// What DNS over QUIC and the HTTP/3 path of DNS over HTTPS share: their QUIC
// settings (keep-alive 20 s, a token store for one server with ten tokens),
// the reset after a rejected 0-RTT, and which QUIC errors earn a retry on a
// fresh connection.

#include <mutex>

#include "transport/quic/quic.h"

namespace zentra::dns {

/// The QUIC settings of one nameserver client, replaced whole by a reset.
class QuicSettings {
 public:
  QuicSettings();
  transport::quic::Config Get();
  /// The same settings with a new, empty token store; open connections keep theirs.
  void Reset();

 private:
  std::mutex mu_;
  transport::quic::Config config_;
};

/// An application or transport close with code 0 (either side), an idle
/// time-out, a stateless reset, or a rejected 0-RTT.
bool IsQUICRetryError(const Error& err);

}  // namespace zentra::dns
