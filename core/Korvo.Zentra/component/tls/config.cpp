#include "component/tls/config.h"

namespace zentra::component::tls {

ClientAuthType ClientAuthTypeFromString(std::string_view text) {
  if (text == "request") return ClientAuthType::kRequestClientCert;
  if (text == "require-any") return ClientAuthType::kRequireAnyClientCert;
  if (text == "verify-if-given") return ClientAuthType::kVerifyClientCertIfGiven;
  if (text == "require-and-verify") return ClientAuthType::kRequireAndVerifyClientCert;
  return ClientAuthType::kNoClientCert;
}

// The settings carry no callbacks, caches or key-log outputs that a copy
// would have to leave behind, so both copies are whole.
Certificate UCertificate(const Certificate& pair) { return pair; }

Config UConfig(const Config& config) { return config; }

}  // namespace zentra::component::tls
