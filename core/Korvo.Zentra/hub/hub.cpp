/*
 * Turns a parsed configuration into the REST controller's settings and puts both to work.
 * ApplyRoute runs before the executor, so the control API is asked to re-create its server before
 * the rest of the configuration is applied.
 */
#include "hub/hub.h"

#include "constant/path.h"

namespace zentra::hub {

route::RouteConfig RouteSettings(const config::Controller& c, const config::TLS& tls, config::LogLevel level) {
  route::RouteConfig r;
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
  // The log level alone decides this flag; the controller section has no switch of its own for it.
  r.IsDebug = level == config::LogLevel::Debug;
  r.Cors.AllowOrigins = c.Cors.AllowOrigins;
  r.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  return r;
}

void ApplyRoute(const config::Controller& controller, const config::TLS& tls, config::LogLevel level) {
  // An empty ExternalUI makes no call here.
  if (!controller.ExternalUI.empty()) route::slots::SetUIPath(constant::GetPath().Resolve(controller.ExternalUI));
  route::slots::ReCreateServer(RouteSettings(controller, tls, level));
}

void ApplyConfig(const config::Config& cfg) {
  ApplyRoute(cfg.Controller, cfg.TLS, cfg.General.LogLevel);
  executor::ApplyConfig(cfg, true);
}

}  // namespace zentra::hub
