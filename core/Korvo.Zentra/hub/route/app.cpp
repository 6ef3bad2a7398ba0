/*
 * Answers a request to the control server by testing it in a fixed order: CORS, the DNS-over-HTTPS
 * path, the web-UI folder, the debug pages, then the API table. The first branch that matches
 * replies and ends the request. The DNS-over-HTTPS and UI branches come before the secret is
 * looked at and need none, while the debug and API branches go through Authorized first. The rules
 * are set up once in the constructor, and Handle and its helpers are const, so requests only read
 * them.
 */
#include "hub/route/app.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/http/http.h"
#include "common/pool/free_pages.h"
#include "common/strings/strings.h"
#include "tunnel/statistic/manager.h"

namespace zentra::hub::route {
namespace {

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
constexpr std::string_view kHeaders[] = {"Content-Type", "Authorization", "Origin"};
// Largest file the web-UI folder serves.
constexpr off_t kMaxUIFile = 64 << 20;

// The comparison is case-sensitive. ApplyCors upper-cases the method named by a preflight but
// passes the method of an ordinary request as it was sent. HEAD is not in the list, so a HEAD
// reply carries no allow-origin header.
bool MethodAllowed(std::string_view m) {
  for (auto a : kMethods)
    if (a == m) return true;
  return false;
}

bool HeaderAllowed(std::string_view h) {
  // Header names ignore case, so the name is brought to its canonical form first: "content-type"
  // becomes "Content-Type" and then matches the list.
  const auto canon = common::http::CanonicalHeaderKey(h);
  for (auto a : kHeaders)
    if (a == canon) return true;
  return false;
}

// Blank items are dropped: "a, ,b" gives "a" and "b". Empty text runs the loop once, adds nothing
// and returns an empty list, which ApplyCors takes to mean that no headers were requested.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto item = common::strings::Trim(text.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

std::string_view ContentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".ico", "image/x-icon"}, {".webp", "image/webp"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  // The suffix test is case-sensitive, so "logo.PNG" falls through to the generic binary type.
  for (auto [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

// Opens `rel` beneath `dir_fd`: no "..", no absolute path and no symbolic
// link may lead out of the folder.
int OpenBeneath(int dir_fd, const std::string& rel) {
  // The kernel enforces these limits while it walks the path, so there is no gap between a check
  // and the open. Any refusal comes back as a negative value, and a descriptor that is returned
  // belongs to the caller.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how));
}

}  // namespace

App::App(const Config& cfg, std::string ui_dir)
    : secret_(cfg.Secret), debug_(cfg.IsDebug), ui_dir_(std::move(ui_dir)) {
  // A value that does not start with '/' leaves doh_path_ empty, which turns the DNS-over-HTTPS
  // branch of Handle off.
  if (cfg.DohServer.starts_with('/')) doh_path_ = cfg.DohServer;
  // Without a secret the wildcard ("*", or no list) grants nothing: any web
  // page could otherwise steer the engine through the visitor's browser.
  // Origins and patterns listed by name are the user's choice either way.
  const bool open = secret_.empty();
  private_network_ = cfg.Cors.AllowPrivateNetwork;
  cors_all_ = cfg.Cors.AllowOrigins.empty() && !open;
  for (const auto& o : cfg.Cors.AllowOrigins) {
    if (o == "*") {
      // The wildcard only sets the flag and is not stored as a pattern. Stored in origins_, a "*"
      // would match every origin in OriginAllowed even when no secret is set.
      cors_all_ = !open;
      continue;
    }
    origins_.push_back(common::strings::Lower(o));
  }
  AddRoutes(api_);
}

bool App::OriginAllowed(const std::string& origin) const {
  if (origin.empty()) return false;
  if (cors_all_) return true;
  const auto o = common::strings::Lower(origin);
  for (const auto& a : origins_) {
    // Only the first '*' is a wildcard; a later one would be compared as a plain character.
    const auto star = a.find('*');
    if (star == std::string::npos) {
      if (a == o) return true;
      continue;
    }
    const std::string_view pre(a.data(), star), post(a.data() + star + 1, a.size() - star - 1);
    // The length test keeps prefix and suffix from sharing characters. The pattern "ab*ba" needs
    // at least 4 characters, so "aba" is refused although it starts with "ab" and ends with "ba".
    if (o.size() >= pre.size() + post.size() && o.starts_with(pre) && o.ends_with(post)) return true;
  }
  return false;
}

// An OPTIONS request that names a method is a preflight and is answered here in full. Any other
// request goes on to its handler even if its origin is not allowed; it only lacks the allow-origin
// header, so the browser keeps the reply from the page.
bool App::ApplyCors(Ctx& ctx) const {
  const std::string origin = ctx.Header("Origin");
  const std::string allow_origin = cors_all_ ? "*" : origin;
  const std::string requested = ctx.Header("Access-Control-Request-Method");
  if (ctx.req.method() == http::verb::options && !requested.empty()) {
    ctx.res.result(http::status::ok);
    // insert adds another Vary line, whereas set would replace the one before it.
    ctx.res.insert(http::field::vary, "Origin");
    ctx.res.insert(http::field::vary, "Access-Control-Request-Method");
    ctx.res.insert(http::field::vary, "Access-Control-Request-Headers");
    const auto method = common::strings::Upper(requested);
    const auto headers = SplitList(ctx.Header("Access-Control-Request-Headers"));
    bool ok = OriginAllowed(origin) && MethodAllowed(method);
    for (const auto& h : headers) ok = ok && HeaderAllowed(h);
    // A refused preflight still counts as answered: status 200 with only the Vary lines. The
    // missing allow headers are what tells the browser no.
    if (!ok) return true;
    ctx.res.set(http::field::access_control_allow_origin, allow_origin);
    ctx.res.set(http::field::access_control_allow_methods, method);
    if (!headers.empty()) ctx.res.set(http::field::access_control_allow_headers, fmt::format("{}", fmt::join(headers, ", ")));
    if (private_network_ && ctx.Header("Access-Control-Request-Private-Network") == "true")
      ctx.res.set("Access-Control-Allow-Private-Network", "true");
    ctx.res.set(http::field::access_control_max_age, "300");
    return true;
  }
  ctx.res.insert(http::field::vary, "Origin");
  const std::string_view method(ctx.req.method_string().data(), ctx.req.method_string().size());
  if (OriginAllowed(origin) && MethodAllowed(method))
    ctx.res.set(http::field::access_control_allow_origin, allow_origin);
  return false;
}

bool App::Authorized(const Ctx& ctx) const {
  if (secret_.empty()) return true;
  if (ctx.IsWebSocket()) {
    const auto token = ctx.Query("token");
    // A token in the query decides alone, and a wrong one is not followed by a look at the header.
    // Browser scripts cannot set an Authorization header on a WebSocket, hence the query form.
    if (!token.empty()) return SafeEqual(token, secret_);
  }
  const auto auth = ctx.Header("Authorization");
  const auto space = auth.find(' ');
  if (space == std::string::npos) return false;
  if (std::string_view(auth).substr(0, space) != "Bearer") return false;
  return SafeEqual(std::string_view(auth).substr(space + 1), secret_);
}

Task<void> App::Handle(Ctx& ctx) const {
  if (ApplyCors(ctx)) co_return;
  const auto& path = ctx.path;
  // The added slash keeps the match on whole path segments: with "/dns" configured, "/dns/x"
  // matches and "/dnsx" does not. The UI and debug tests work the same way.
  if (!doh_path_.empty() && (path == doh_path_ || path.starts_with(doh_path_ + "/"))) {
    co_await DohHandler(ctx);
    co_return;
  }
  if (!ui_dir_.empty() && (path == "/ui" || path.starts_with("/ui/"))) {
    co_await ServeUI(ctx);
    co_return;
  }
  if (debug_ && (path == "/debug" || path.starts_with("/debug/"))) {
    if (!Authorized(ctx)) {
      ErrorReply(ctx, http::status::unauthorized, kUnauthorized);
      co_return;
    }
    co_await ServeDebug(ctx);
    co_return;
  }
  // Tested before the secret, so an unknown path gets 404 rather than 401.
  if (!api_.Matches(path)) {
    Text(ctx, http::status::not_found, "404 page not found\n");
    co_return;
  }
  if (!Authorized(ctx)) {
    ErrorReply(ctx, http::status::unauthorized, kUnauthorized);
    co_return;
  }
  co_await api_.Serve(ctx);
}

Task<void> App::ServeUI(Ctx& ctx) const {
  // Relative links in the page resolve against the folder only when the address ends in a slash.
  if (ctx.path == "/ui") {
    ctx.res.result(http::status::temporary_redirect);
    ctx.res.set(http::field::location, "/ui/");
    co_return;
  }
  if (ctx.req.method() != http::verb::get && ctx.req.method() != http::verb::head) {
    Text(ctx, http::status::method_not_allowed, "");
    co_return;
  }
  // Cuts off the 4 characters of "/ui/". Leading slashes left over, as in "/ui//a.js", are removed
  // below because OpenBeneath refuses absolute paths.
  std::string rel = Unescape(std::string_view(ctx.path).substr(4));
  while (rel.starts_with('/')) rel.erase(0, 1);
  if (rel.empty() || rel.ends_with('/')) rel += "index.html";
  const int dir = ::open(ui_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    Text(ctx, http::status::not_found, "404 page not found\n");
    co_return;
  }
  int fd = OpenBeneath(dir, rel);
  struct stat st {};
  // A folder asked for without its trailing slash: its descriptor is swapped for that of the index
  // page inside.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    fd = OpenBeneath(dir, rel + "/index.html");
  }
  ::close(dir);
  // The descriptor may be the index page opened just above, so size and kind are read afresh.
  // Anything but a regular file is refused.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxUIFile) {
    if (fd >= 0) ::close(fd);
    Text(ctx, http::status::not_found, "404 page not found\n");
    co_return;
  }
  std::string body(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    const auto n = ::read(fd, body.data() + got, body.size() - got);
    // The file may have become shorter since fstat; the body is then cut to what was read.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  body.resize(got);
  ctx.res.result(http::status::ok);
  ctx.res.set(http::field::content_type, ContentType(rel));
  ctx.res.body() = std::move(body);
}

// Only "/debug/gc" has an action of its own, and it takes PUT. Every other path under "/debug"
// returns the counters, whatever the method.
Task<void> App::ServeDebug(Ctx& ctx) const {
  if (ctx.path == "/debug/gc") {
    if (ctx.req.method() != http::verb::put) {
      Text(ctx, http::status::method_not_allowed, "");
      co_return;
    }
    common::pool::ReturnFreePages();
    ctx.res.result(http::status::ok);
    co_return;
  }
  // The profile page: the process's counters.
  auto& m = tunnel::statistic::DefaultManager();
  std::size_t connections = 0;
  m.Range([&](const auto&) {
    ++connections;
    return true;
  });
  const auto [up, down] = m.Total(false);
  Text(ctx, http::status::ok,
       fmt::format("resident memory: {}\nconnections: {}\nupload total: {}\ndownload total: {}\n", m.Memory(),
                   connections, up, down));
}

}  // namespace zentra::hub::route
