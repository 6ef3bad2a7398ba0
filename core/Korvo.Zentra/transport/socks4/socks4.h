#pragma once
// The SOCKS4 and SOCKS4a wire format: server and client handshakes.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "component/auth/auth.h"

namespace zentra::transport::socks4 {

enum class Command : std::uint8_t { Connect = 1, Bind = 2 };

enum Code : std::uint8_t { kRequestGranted = 90, kRequestRejected = 91, kRequestIdentdMismatched = 93 };

inline const Error ErrVersionMismatched{"version code mismatched"};
inline const Error ErrCommandNotSupported{"command not supported"};
inline const Error ErrRequestRejected{"request rejected or failed"};
inline const Error ErrIdentdMismatched{
    "request rejected because the client program and identd report different user-ids"};
inline const Error ErrFieldTooLong{"user id or host name too long"};

struct ServerRequest {
  std::string target;  ///< host:port
  Command command = Command::Connect;
  std::string user;
};

/// Serves one CONNECT request (SOCKS4 or SOCKS4a) and writes the reply: the
/// authenticator, when set, checks the user id with an empty password.
Task<Result<ServerRequest>> ServerHandshake(common::net::Conn& c, const component::auth::AuthenticatorPtr& auth);

/// The client side: an IPv4 literal host gives SOCKS4, a name SOCKS4a.
Task<Result<void>> ClientHandshake(common::net::Conn& c, std::string_view host, std::uint16_t port,
                                   std::string_view user);

}  // namespace zentra::transport::socks4
