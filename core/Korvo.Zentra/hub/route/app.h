#pragma once
// The root request handler of one server: CORS, the debug routes, the API
// group behind the secret, the web-UI folder and the DNS-over-HTTPS path.

#include <memory>
#include <string>

#include "hub/route/route.h"
#include "hub/route/router.h"

namespace zentra::hub::route {

class App {
 public:
  App(const Config& cfg, std::string ui_dir);
  Task<void> Handle(Ctx& ctx) const;

 private:
  // Adds the CORS headers; true when it answered a preflight itself.
  bool ApplyCors(Ctx& ctx) const;
  bool OriginAllowed(const std::string& origin) const;
  bool Authorized(const Ctx& ctx) const;
  Task<void> ServeUI(Ctx& ctx) const;
  Task<void> ServeDebug(Ctx& ctx) const;

  std::string secret_;
  bool debug_;
  std::string doh_path_;
  std::string ui_dir_;
  bool cors_all_ = false;
  bool private_network_ = false;
  std::vector<std::string> origins_;  // lower case
  Router api_;
};

/// Adds every API route of the table to `r`.
void AddRoutes(Router& r);

/// The DNS-over-HTTPS handler (GET and POST), mounted at the configured path.
Task<void> DohHandler(Ctx& ctx);

}  // namespace zentra::hub::route
