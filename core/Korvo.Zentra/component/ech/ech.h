#pragma once
// Encrypted ClientHello for the engine's TLS connections: on the client, the
// configuration list a proxy's options supply, put into the TLS settings; on
// the server, a listener's ECH keys from PEM text or a file.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "component/tls/config.h"
#include "constant/path.h"
#include "context/context.h"

namespace zentra::component::ech {

/// Gives the ECH configuration list (TLS wire form) for a server name.
using ConfigListFunc = std::function<Task<Result<std::string>>(context::Context ctx, std::string server_name)>;

/// A proxy's ECH client settings.
struct Config {
  ConfigListFunc GetEncryptedClientHelloConfigList;

  /// Fetches the list for `settings.server_name` ("resolve ECH config error:
  /// %w"), stores it, and raises a set minimum or maximum version below TLS
  /// 1.3 to TLS 1.3. On failure the settings are left unchanged.
  Task<Result<void>> ClientHandle(context::Context ctx, tls::Config& settings) const;
};
using ConfigPtr = std::shared_ptr<const Config>;

/// `ClientHandle` of `config`; an absent one changes nothing.
Task<Result<void>> ClientHandle(ConfigPtr config, context::Context ctx, tls::Config& settings);

/// The server key entries of an ECH key block: (u16 length, private key,
/// u16 length, configuration) repeated until the data ends.
Result<std::vector<tls::ECHServerKey>> UnmarshalECHKeys(std::string_view data);

/// The ECH keys of `key` (PEM text of one "ECH KEYS" block, or a file name
/// resolved and checked by `path`) as the server keys of `settings`. Empty
/// text changes nothing; on failure the settings are left unchanged.
Result<void> LoadECHKey(std::string_view key, tls::Config& settings, const constant::Path& path);

}  // namespace zentra::component::ech
