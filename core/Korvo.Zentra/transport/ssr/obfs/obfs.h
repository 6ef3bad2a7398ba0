#pragma once
// The ShadowsocksR obfuscations (client side), the layer next to the socket:
// "plain", the HTTP disguises "http_simple" and "http_post", "random_head",
// and the TLS 1.2 ticket disguise "tls1.2_ticket_auth" (also under the name
// "tls1.2_ticket_fastauth").

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/net/contract/conn.h"
#include "transport/ssr/tools/tools.h"

namespace zentra::transport::ssr::obfs {

using tools::Bytes;
using common::net::Task;

/// The settings one adapter's obfuscation is built from.
struct Base {
  std::string Host;
  int Port = 0;
  Bytes Key;
  int IVSize = 0;
  std::string Param;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  /// `c` wrapped in this obfuscation.
  virtual common::net::ConnPtr StreamConn(common::net::ConnPtr c) = 0;
};
using ObfsPtr = std::shared_ptr<Obfs>;

/// The obfuscation `name` (exact) and the bytes it adds per protocol chunk.
/// Unknown: "Obfs %s not supported".
Result<std::pair<ObfsPtr, int>> PickObfs(const std::string& name, const Base& base);

ObfsPtr NewPlain(const Base& base);
ObfsPtr NewHTTPSimple(const Base& base);
ObfsPtr NewHTTPPost(const Base& base);
ObfsPtr NewRandomHead(const Base& base);
ObfsPtr NewTLS12Ticket(const Base& base);

/// The 10-byte digest of tls1.2_ticket_auth: HMAC-SHA1 keyed with key|client id.
Bytes TLS12TicketDigest(std::span<const std::uint8_t> key, std::span<const std::uint8_t> client_id,
                        std::span<const std::uint8_t> data);
/// The client id a tls1.2_ticket_auth obfuscation sends (tests).
Bytes TLS12TicketClientID(const Obfs& o);

}  // namespace zentra::transport::ssr::obfs
