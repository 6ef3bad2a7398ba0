#pragma once
// The Restls client: a genuine TLS handshake with a real server through the
// Restls server, the client proved by its hello's session ID and the server
// by one altered record; afterwards the stream travels in authenticated
// records shaped by a traffic script.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/contract/conn.h"
#include "common/net/send_queue.h"
#include "component/tls/conn.h"
#include "component/tls/fingerprint.h"
#include "context/context.h"

namespace zentra::transport::restls {

namespace net = common::net;
namespace tls = component::tls;
using net::Task;

/// The Part's default traffic script.
inline constexpr std::string_view kDefaultScript = "250?100<1,350~100<1,600~100,300~200,300~100";

/// One element of a traffic script: the length of the k-th record, drawn
/// in [base, base + range] (fixed per process when `per_connection` is false,
/// already drawn into `base` then), and the Response request it carries.
struct ScriptLine {
  int base = 0;
  int range = 0;
  bool per_connection = false;
  int response = 0;
};

/// Parses a script; a character outside its grammar fails.
Result<std::vector<ScriptLine>> ParseScript(std::string_view script);

enum class VersionHint { kTLS12, kTLS13 };

/// What the ss adapter builds from its plug-in options.
struct Config {
  std::string host;
  std::string password;
  VersionHint version = VersionHint::kTLS13;
  std::vector<ScriptLine> script;
  std::optional<tls::ClientHelloID> hello;  // none: Chrome 106
};

/// The client configuration; fails with "invalid version hint: should be
/// either tls12 or tls13" or the script's error.
Result<Config> NewConfig(std::string host, std::string password, std::string_view version_hint, std::string_view script,
                         std::string_view client_fingerprint);

/// One direction's record authentication.
struct Direction {
  std::string password;
  std::string server_random;
  std::string_view magic;
  std::uint64_t counter = 0;
  std::string H(std::string_view x) const;
};
inline constexpr std::string_view kToServerMagic = "restls to server";
inline constexpr std::string_view kToClientMagic = "restls to client";
inline constexpr std::uint16_t kResponseCommand = 0x0100;
/// A record whose data is a TLS alert (level, description), not stream data.
inline constexpr std::uint16_t kAlertCommand = 0x0200;
/// The close-notify alert's body.
inline constexpr std::string_view kCloseNotify{"\x01\x00", 2};

/// Builds one record (`prefix` is the client's Finished on its first TLS 1.3
/// record) and advances the counter. `type` is the outer content type: a TLS
/// 1.2 alert keeps its own, as a protected TLS 1.2 alert does.
std::string SealRecord(Direction& d, std::string_view data, std::size_t padding, std::uint16_t command,
                       std::string_view prefix = {}, std::uint8_t type = 0x17);
/// Opens one record's fragment; the data and command, or an error on a bad
/// record (the counter then stays).
struct Opened {
  std::string data;
  std::uint16_t command = 0;
};
Result<Opened> OpenRecord(Direction& d, std::string_view fragment, std::string_view prefix = {});

/// The session-ID proofs of the hello.
std::string Tls13SessionProof(std::string_view password, std::string_view hello);
std::string Tls12SessionProof(std::string_view password, std::string_view client_public);
/// The 16 bytes a Restls server XORs over the start of its proof record.
std::string ServerProofMask(std::string_view password, std::string_view server_random);

/// The Restls connection over the TCP connection it owns.
class Conn final : public net::Conn, public net::Wrapper, public net::HalfCloser {
 public:
  /// `server_random` is empty for a connection whose handshake did not
  /// complete.
  Conn(boost::asio::any_io_executor ex, net::ConnPtr inner, std::string buffered, const Config& config,
       std::string server_random, std::string client_finished, bool tls13);
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  /// Sends the close-notify alert as a Restls record (once; later writes
  /// fail), or fails with "tls: CloseWrite called before handshake
  /// complete".
  Result<void> CloseWrite() override;
  /// A close-notify still on its way leaves first (bounded by 5 s).
  Result<void> Close() override;
  net::Conn& NetConn() { return *out_->inner; }
  net::Addr LocalAddr() const override { return out_->inner->LocalAddr(); }
  net::Addr RemoteAddr() const override { return out_->inner->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return out_->inner->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return out_->inner->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return out_->inner->SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return out_->inner.get(); }

 private:
  // Seals `data` into records shaped by the script, after `extra_responses`
  // padding-only records the peer asked for, onto the send queue.
  void Seal(std::string_view data, int extra_responses);
  // The sending side: records join its queue in counter order; a read's
  // answers and the close-notify go out by a task of their own, so a read
  // never waits behind a writer that waits for the peer to read.
  boost::asio::any_io_executor ex_;
  std::shared_ptr<net::SendQueue> out_;
  Direction send_;
  bool tls13_ = true;
  bool write_shut_ = false;
  bool read_eof_ = false;
  bool closed_ = false;
  std::string buf_;
  Direction recv_;
  std::vector<ScriptLine> script_;
  std::size_t sent_ = 0;
  std::string client_finished_;  // goes into the first record's tag (TLS 1.3)
  std::string in_;
  std::size_t in_pos_ = 0;
};

/// Runs the Restls handshake over `conn` (Chrome 106 unless the config
/// names a hello). On failure the connection is left to the caller.
Task<Result<net::ConnPtr>> NewRestls(const context::Context& ctx, net::ConnPtr conn, const Config& config);

}  // namespace zentra::transport::restls
