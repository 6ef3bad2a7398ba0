#include "hub/hub.h"

#include "constant/path.h"

namespace zentra::hub {

slots::RouteConfig RouteSettings(const config::Controller& c, const config::TLS& tls, config::LogLevel level) {
  slots::RouteConfig r;
  r.Addr = c.ExternalController;
  r.TLSAddr = c.ExternalControllerTLS;
  r.UnixAddr = c.ExternalControllerUnix;
  r.PipeAddr = c.ExternalControllerPipe;
  r.Secret = c.Secret;
  r.Certificate = tls.Certificate;
  r.PrivateKey = tls.PrivateKey;
  r.ClientAuthType = tls.ClientAuthType;
  r.ClientAuthCert = tls.ClientAuthCert;
  r.EchKey = tls.EchKey;
  r.DohServer = c.ExternalDohServer;
  r.IsDebug = level == config::LogLevel::Debug;
  r.Cors = c.Cors;
  return r;
}

void ApplyRoute(const config::Controller& controller, const config::TLS& tls, config::LogLevel level) {
  auto& s = slots::Get();
  if (!controller.ExternalUI.empty()) s.SetUIPath(constant::GetPath().Resolve(controller.ExternalUI));
  s.ReCreateRoute(RouteSettings(controller, tls, level));
}

void ApplyConfig(const config::Config& cfg) {
  ApplyRoute(cfg.Controller, cfg.TLS, cfg.General.LogLevel);
  executor::ApplyConfig(cfg, true);
}

}  // namespace zentra::hub
