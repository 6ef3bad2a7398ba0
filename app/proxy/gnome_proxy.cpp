/*
 * Drives the desktop's proxy keys by running gsettings once per key. Starting and stopping first
 * ask supported(), which keeps its answer, then take mu_ and go through set() and get(), which
 * hand the command to runSetting() and do not lock themselves. Values travel as GVariant text in
 * both directions, so strings are written with gvariantText() and compared on reading with their
 * quotes still on.
 */
#include "app/proxy/gnome_proxy.h"

#include "app/common/print.h"
#include "app/proxy/text.h"

namespace app::proxy {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
const char* const kKinds[] = {"http", "https", "socks"};

}  // namespace

std::string gvariantText(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

GnomeProxy::GnomeProxy(common::CommandRunner& runner, std::string gsettings)
    : runner_(runner), gsettings_(std::move(gsettings)) {}

bool GnomeProxy::supported() {
  std::lock_guard lock(mu_);
  // Once settled, the answer holds for the object's life, also when gsettings could not be
  // started.
  if (!supported_) {
    // Asked quietly: a desktop without the schema is no failure to log.
    const common::CommandResult r = runner_.run(gsettings_, {"list-keys", kSchema});
    // A listing cut short tells nothing: asked again next time.
    if (r.timedOut || r.cancelled) {
      common::commonPrint().log("System setting " + common::describeFailure(r, common::CommandRunner::kLimit) + ": " +
                                    gsettings_ + " list-keys " + kSchema,
                                enums::LogLevel::warning);
      return false;
    }
    supported_ = r.started && r.exitCode == 0;
  }
  return *supported_;
}

bool GnomeProxy::set(const std::string& schema, const std::string& key, const std::string& value) {
  return runSetting(runner_, gsettings_, {"set", schema, key, value});
}

std::optional<std::string> GnomeProxy::get(const std::string& schema, const std::string& key) {
  common::CommandResult r;
  if (!runSetting(runner_, gsettings_, {"get", schema, key}, &r)) return std::nullopt;
  return trim(r.standardOutput);
}

std::optional<bool> GnomeProxy::startProxy(std::int64_t port, const std::vector<std::string>& bypassDomain) {
  // Asked before locking, because supported() takes the same non-recursive mutex.
  if (!supported()) return false;
  std::lock_guard lock(mu_);
  bool ok = true;
  for (const char* kind : kKinds) {
    const std::string schema = std::string(kSchema) + "." + kind;
    // set() stands left of && so that it runs even after an earlier failure, which still leaves ok
    // false.
    ok = set(schema, "host", gvariantText("127.0.0.1")) && ok;
    ok = set(schema, "port", std::to_string(port)) && ok;
  }
  std::string hosts = "[";
  // Size 1 means only the bracket is there, so no comma precedes the first host; an empty list
  // gives [].
  for (const std::string& h : bypassDomain) hosts += (hosts.size() > 1 ? ", " : "") + gvariantText(h);
  ok = set(kSchema, "ignore-hosts", hosts + "]") && ok;
  // The mode last, so that nothing uses the proxy before it is complete.
  return set(kSchema, "mode", gvariantText("manual")) && ok;
}

std::optional<bool> GnomeProxy::stopProxy(std::int64_t port) {
  if (!supported()) return true;
  std::lock_guard lock(mu_);
  const std::string http = std::string(kSchema) + ".http";
  const auto mode = get(kSchema, "mode");
  if (!mode) return false;
  if (*mode != "'manual'") return true;
  // Settings someone else made are left alone.
  const auto host = get(http, "host");
  const auto setPort = get(http, "port");
  if (!host || !setPort) return false;
  // Only the HTTP host and port are compared, as gsettings prints them: the host in quotes, the
  // port bare.
  if (*host != "'127.0.0.1'" || *setPort != std::to_string(port)) return true;
  return set(kSchema, "mode", gvariantText("none"));
}

}  // namespace app::proxy
