#pragma once
// The ShadowsocksR protocol layer: the registry of protocols by name, the
// settings an adapter shares with its protocol, the stream and datagram
// wrappers that drive a protocol's framing over the cipher layer, and the
// per-adapter connection identity.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/net/packet/packet.h"
#include "transport/ssr/tools/tools.h"

namespace zentra::transport::ssr::protocol {

using tools::Bytes;
using common::net::Task;

/// What one adapter shares with its protocol.
struct Base {
  Bytes Key;
  int Overhead = 0;  // obfuscation's, plus the protocol's after PickProtocol
  std::string Param;
};

/// The framing of one stream connection.
class StreamCodec {
 public:
  virtual ~StreamCodec() = default;
  /// Appends the framed form of `p` to `out`.
  virtual Result<void> Encode(Bytes& out, std::span<const std::uint8_t> p) = 0;
  /// Moves the payload of every whole frame of `undecoded` to `decoded`,
  /// leaving an incomplete frame.
  virtual Result<void> Decode(Bytes& decoded, Bytes& undecoded) = 0;
};

/// The wrapping of datagrams.
class PacketCodec {
 public:
  virtual ~PacketCodec() = default;
  virtual void EncodePacket(Bytes& out, std::span<const std::uint8_t> p) = 0;
  /// The payload inside `p`.
  virtual Result<std::span<std::uint8_t>> DecodePacket(std::span<std::uint8_t> p) = 0;
};

/// One adapter's protocol; shared by all its connections.
class Protocol {
 public:
  virtual ~Protocol() = default;
  /// `c` framed by this protocol; `iv` is the cipher's write IV.
  virtual common::net::ConnPtr StreamConn(common::net::ConnPtr c, std::span<const std::uint8_t> iv) = 0;
  virtual common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc) = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

/// The protocol `name` (exact); adds its overhead to `base.Overhead`.
/// Unknown: "protocol %s not supported".
Result<ProtocolPtr> PickProtocol(const std::string& name, Base& base);

/// A stream wrapper over `codec`. Reads return once a frame's payload is
/// there.
common::net::ConnPtr NewStreamConn(common::net::ConnPtr c, std::unique_ptr<StreamCodec> codec);
/// A datagram wrapper over `codec`.
common::net::packet::EnhancePacketConnPtr NewPacketConn(common::net::packet::EnhancePacketConnPtr pc,
                                                        std::unique_ptr<PacketCodec> codec);

/// The connection identity one connection takes from its adapter.
struct AuthSnapshot {
  std::uint8_t client_id[4] = {};
  std::uint32_t connection_id = 0;
  /// Time, client id, connection id: 12 bytes.
  void PutAuthData(Bytes& b) const;
  /// The 16-byte AES-128-CBC block of time, ids and the two values.
  void PutEncryptedData(Bytes& b, std::span<const std::uint8_t> user_key, std::string_view salt,
                        std::uint16_t value1, std::uint16_t value2) const;
};

/// The adapter-wide client id and connection counter.
class AuthData {
 public:
  AuthSnapshot Next();
  /// For tests: the counter's value.
  void SetForTest(std::uint32_t connection_id, std::span<const std::uint8_t, 4> client_id);

 private:
  std::mutex mu_;
  std::uint8_t client_id_[4] = {};
  std::uint32_t connection_id_ = 0;
};

/// The leading bytes of a first write that go into an authentication header.
std::size_t GetDataLength(std::span<const std::uint8_t> p);

/// The adapter-wide user key and id.
struct UserData {
  Bytes user_key;
  std::uint8_t user_id[4] = {};
};
/// Reads "id:key" from `param`; `hash` digests the key (null: taken as is).
/// Falls back to the cipher key and a random id, warning about a bad id.
UserData InitUserData(const Base& base, std::string_view name, tools::HashFunc hash);

// The creators of the registry.
ProtocolPtr NewOrigin(const Base& base);
ProtocolPtr NewAuthSHA1V4(const Base& base);
ProtocolPtr NewAuthAES128MD5(const Base& base);
ProtocolPtr NewAuthAES128SHA1(const Base& base);
ProtocolPtr NewAuthChainA(const Base& base);
ProtocolPtr NewAuthChainB(const Base& base);

/// auth_chain_b's two size lists for a key.
std::pair<std::vector<int>, std::vector<int>> AuthChainBSizeLists(std::span<const std::uint8_t> key);

}  // namespace zentra::transport::ssr::protocol
