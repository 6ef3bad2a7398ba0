#include "transport/ssr/obfs/obfs.h"

#include <map>

namespace zentra::transport::ssr::obfs {

namespace {

class Plain final : public Obfs {
 public:
  // Hands the same connection back, so no layer is added.
  common::net::ConnPtr StreamConn(common::net::ConnPtr c) override { return c; }
};

struct ObfsEntry {
  int overhead;
  ObfsPtr (*make)(const Base&);
};

const std::map<std::string, ObfsEntry, std::less<>>& ObfsRegistry() {
  // Both ticket names lead to the same factory and behave identically.
  static const std::map<std::string, ObfsEntry, std::less<>> t{
      {"http_post", {0, NewHTTPPost}},
      {"http_simple", {0, NewHTTPSimple}},
      {"plain", {0, NewPlain}},
      {"random_head", {0, NewRandomHead}},
      {"tls1.2_ticket_auth", {5, NewTLS12Ticket}},
      {"tls1.2_ticket_fastauth", {5, NewTLS12Ticket}},
  };
  return t;
}

}  // namespace

ObfsPtr NewPlain(const Base&) { return std::make_shared<Plain>(); }

Result<std::pair<ObfsPtr, int>> PickObfs(const std::string& name, const Base& base) {
  auto it = ObfsRegistry().find(name);
  // The name must match exactly; there is no fallback to "plain".
  if (it == ObfsRegistry().end()) return Fail(Errorf("Obfs {} not supported", name));
  return std::pair{it->second.make(base), it->second.overhead};
}

}  // namespace zentra::transport::ssr::obfs
