#pragma once
// The nameservers the operating system lists in its resolver file, re-read
// at most every 300 s, and the system resolver built over them at start-up.

#include <chrono>
#include <string>
#include <vector>

#include "dns/client.h"
#include "dns/resolver.h"

namespace zentra::dns {

inline constexpr char kResolvConfPath[] = "/etc/resolv.conf";

struct SystemClientOptions {
  /// The resolver file.
  std::string path = kResolvConfPath;
  /// The file is read again when strictly more than this passed since the
  /// last read that found a usable server.
  std::chrono::seconds period{300};
  /// Asked when the file lists no usable server.
  Clients default_ns;
  /// The port of every listed server.
  std::string port = "53";
};

/// The client over the system's nameservers.
ClientPtr NewSystemClient(SystemClientOptions options = {});

/// The nameserver addresses of a resolver file, in file order.
Result<std::vector<std::string>> ReadResolvConf(const std::string& path);

/// The built-in system resolver: the system client with `default_servers`
/// (host:port, plain UDP) standing in when the file lists none.
ResolverPtr NewSystemResolver(const std::vector<std::string>& default_servers, std::string path = kResolvConfPath);

/// The two public resolvers the system resolver falls back to.
const std::vector<std::string>& DefaultSystemNameservers();

}  // namespace zentra::dns
