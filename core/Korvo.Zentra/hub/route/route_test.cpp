/*
 * Drives a running controller over real sockets and checks what it answers: status, headers, exact
 * bodies, stream timing and log lines. Start and StopAll swap the one process-wide server, and
 * since a swap is asynchronous, they poll the serving address before a test goes on. Requests go
 * out through curl for plain HTTP, through WebSocket for frames, and through RawStream where the
 * test has to see a stream arrive. RouteTest adds fake proxies, a provider and two groups to the
 * tunnel tables before each of its tests and clears them after. The server, the tunnel tables, the
 * DNS setup, the UI path and the log level are shared by the process, so tests put back what they
 * change.
 */
#include "hub/route/route.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/outboundgroup/group_testing.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/urltest.h"
#include "adapter/outbound/register.h"
#include "adapter/provider/provider.h"
#include "adapter/proxy.h"
#include "common/base64/base64.h"
#include "common/value/value.h"
#include "component/dnsrelay/dnsrelay.h"
#include "component/resolver/resolver.h"
#include "component/ca/ca.h"
#include "component/updater/core.h"
#include "component/updater/files_server_testing.h"
#include "component/updater/ui.h"
#include "config/parser.h"
#include "dns/dns_testing.h"
#include "dns/install.h"
#include "dns/msg/msg.h"
#include "rules/provider/provider.h"
#include "common/coro/io_pool.h"
#include "constant/path.h"
#include "testing/io_loop.h"
#include "testing/log_capture.h"
#include "testing/main/package.h"
#include "testing/subscription_server.h"
#include "testing/peer.h"
#include "testing/shell.h"
#include "testing/wait_until.h"
#include "tunnel/tunnel.h"

namespace zentra::hub::route {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace og = adapter::outboundgroup;

// A default status of 0 stands for an exchange in which no HTTP status line arrived at all.
struct Reply {
  int status = 0;
  std::string head, body;
  // With exceptions off, a body that is not JSON yields a discarded value instead of throwing
  // here, and contains() on it is false.
  json Json() const { return json::parse(body, nullptr, false); }
  // A case-sensitive substring search over the whole head, so a bare header name checks for
  // presence whatever the value, and "Name: value" also matches a longer value that starts the
  // same way.
  bool HasHeader(std::string_view line) const { return head.find(line) != std::string::npos; }
};

// One curl exchange with its status line, headers and body.
Reply Http(const std::string& args, int max_seconds = 10) {
  // The -i flag makes curl print the status line and headers before the body in one output, which
  // is what the split below relies on.
  auto r = zentra::testing::Curl("-i " + args, max_seconds);
  Reply out;
  const auto& text = r.output;
  // The first blank line ends the headers. Without one, the whole output becomes the head and the
  // body stays empty; the 4 added below is the length of the two line ends.
  auto end = text.find("\r\n\r\n");
  out.head = text.substr(0, end);
  if (end != std::string::npos) out.body = text.substr(end + 4);
  // "HTTP/1.1 200 OK" or, over HTTP/2, "HTTP/2 200".
  if (const auto sp = out.head.find(' '); sp != std::string::npos && out.head.starts_with("HTTP/"))
    out.status = std::atoi(out.head.c_str() + sp + 1);
  // For "HTTP/1.1 200 OK" the space is at index 8, so atoi starts at index 9 and stops after 200.
  // Output cut off before any status line keeps the status 0.
  return out;
}

// Starts the servers of `cfg` and waits until the TCP (or TLS) one serves.
std::string Start(Config cfg, bool tls = false) {
  // Recreation is asynchronous: wait for the new server (a new port).
  const auto before = ServingAddress(tls);
  // The old address was read before this call, because afterwards there would be no telling
  // whether an address belongs to the old or the new server. A config that keeps a fixed address
  // looks unchanged here, so tests that reuse one call ReCreateServer themselves and wait in
  // another way.
  ReCreateServer(cfg);
  std::string a;
  const bool up = zentra::testing::WaitUntil([&] {
    a = ServingAddress(tls);
    return !a.empty() && a != before;
  });
  // An empty string means that no new server came up in time, so callers check for it before they
  // build URLs.
  return up ? a : std::string();
}

// A config without addresses takes the servers down. Waiting for both the TCP and the TLS address
// to vanish means the next Start begins with an empty old address and accepts the first one it
// sees.
void StopAll() {
  ReCreateServer(Config{});
  (void)zentra::testing::WaitUntil([] { return ServingAddress(false).empty() && ServingAddress(true).empty(); });
}

// Outcome of one WebSocket run. Frames read before an error are kept, so a test can print the
// error next to the frame count it got.
struct WsResult {
  int status = 0;  // of the handshake reply
  std::vector<std::string> frames;
  // Also set for a binary frame, in which case the reading goes on and the frame is still stored.
  std::string error;
};

// A WebSocket client of the test's own: opens `target` with `headers`, reads
// up to `frames` text frames, all within `timeout`.
// `on_frame`, when given, runs after each frame with the count so far.
WsResult WebSocket(const std::string& address, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers, int frames,
                   std::chrono::milliseconds timeout = 5s, std::function<void(int)> on_frame = {}) {
  // The client runs on the calling thread, inside run_for below, so the coroutine can refer to the
  // locals of this function without a lock.
  asio::io_context io;
  WsResult out;
  const auto colon = address.rfind(':');
  const auto host = address.substr(0, colon);
  const auto port = address.substr(colon + 1);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        websocket::stream<beast::tcp_stream> ws(io);
        asio::ip::tcp::endpoint ep(asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoi(port)));
        auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(ep, kAwait);
        if (cec) {
          out.error = cec.message();
          co_return;
        }
        // The decorator edits the upgrade request before it is sent. It is stored in the stream,
        // so it holds its own copy of the headers.
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
        // Passing the response in makes a refusal readable: a 401 or 400 fails the handshake, but
        // its status is still in res. That is why the status is stored before the error is looked
        // at.
        websocket::response_type res;
        auto [hec] = co_await ws.async_handshake(res, host, target, kAwait);
        out.status = static_cast<int>(res.result_int());
        if (hec) {
          out.error = hec.message();
          co_return;
        }
        // With frames at 0 the loop is skipped, and the call tests the handshake alone.
        for (int i = 0; i < frames; ++i) {
          beast::flat_buffer buf;
          auto [rec, n] = co_await ws.async_read(buf, kAwait);
          if (rec) {
            out.error = rec.message();
            co_return;
          }
          if (!ws.got_text()) out.error = "binary frame";
          out.frames.push_back(beast::buffers_to_string(buf.data()));
          // Runs inside the coroutine, so no further frame is read until it returns. A callback
          // may therefore block while it replaces the server.
          if (on_frame) on_frame(static_cast<int>(out.frames.size()));
        }
        // Drops the TCP connection without a WebSocket closing handshake, so nothing is left to
        // wait for and run_for can return at once.
        beast::get_lowest_layer(ws).close();
      },
      asio::detached);
  // Returns when the coroutine has finished or when the timeout is over. In the second case the
  // suspended coroutine goes away with io, and the caller gets what was gathered so far.
  io.run_for(timeout);
  return out;
}

// A plain HTTP GET of `target` read on a socket of the test's own, so that
// the test sees each part of a stream as it comes.
class RawStream {
 public:
  // A failed connect or send leaves ok_ false; the constructor reports nothing, and the first read
  // then returns an error without touching the socket.
  RawStream(const std::string& address, const std::string& target) {
    const auto colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    // HTTP/1.1 keeps a connection open by default and the request does not ask for a close, so an
    // end of the stream seen later is the server's doing.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection already closed by the peer into an error return instead of a
    // SIGPIPE that would kill the test process. A partly sent request counts as failed.
    ok_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // The object owns the descriptor, and copying is deleted so that it is not closed twice.
  ~RawStream() { ::close(fd_); }
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  /// Reads until `text` has come; false at the end, on an error or at `timeout`.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers everything received so far, so text split over two reads is found, and
    // text that came with an earlier read succeeds without waiting.
    while (got.find(text) == std::string::npos)
      if (ReadSome(deadline) <= 0) return false;
    return true;
  }
  /// Reads until the server ends the stream; false on an error or at `timeout`.
  bool ReadToEnd(std::chrono::milliseconds timeout) {
    // One deadline covers the whole loop. A stream that keeps sending a record each second
    // therefore still fails at the timeout instead of renewing it with every read.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const int n = ReadSome(deadline);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  // The raw bytes as received, with the status line, headers and chunk sizes still in them, so
  // tests look for substrings only.
  std::string got;

 private:
  // Bytes read, 0 at the end, -1 on an error or at the deadline.
  int ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (!ok_) return -1;
    // The cast drops fractions, so less than one millisecond left, say 0.9 ms, becomes 0 and
    // counts as the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    // Waiting in poll first keeps recv from blocking past the deadline. A result of 0 is a timeout
    // and a negative one an error, and both end as -1.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    // A recv result of 0 is passed on unchanged, as it is how the end of the stream is told from a
    // failure.
    return static_cast<int>(n < 0 ? -1 : n);
  }
  int fd_ = -1;
  bool ok_ = false;
};

// Several tests spell this value out in headers and token parameters, so changing it here means
// changing those strings too.
constexpr const char* kSecret = "s3cret";

// Whether all of `text` matches the ECMAScript pattern.
::testing::AssertionResult WholeMatchResult(const std::string& text, const std::string& pattern) {
  // regex_match has to consume the whole text, so the patterns for reply bodies must include the
  // final newline, which "." does not match in this grammar.
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " does not match " << pattern;
}

// The engine's home (the cache file lives there) is a scratch directory.
class ScratchHome : public ::testing::Environment {
 public:
  void SetUp() override {
    // The environment is registered as soon as this file is linked into a test binary, so the
    // check keeps it from moving the process-wide home when this file's tests are not the selected
    // ones.
    if (zentra::testing::main::Selected(__FILE__)) constant::GetPath().SetHomeDir(dir_.path);
  }
 private:
  zentra::testing::TempDir dir_;
};
// Registration happens in a static initialiser, so it is done before the tests start. The
// framework takes ownership of the object and deletes it, which is why the pointer is never freed
// here.
const auto* const scratch_home = ::testing::AddGlobalTestEnvironment(new ScratchHome);

// Fixture with a server on a random loopback port and a small proxy world: the provider "pd" holds
// a, b and x/y, and both the selector GLOBAL and the fallback auto draw from it.
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_shared<og::testing::FakeProxy>("a");
    b_ = std::make_shared<og::testing::FakeProxy>("b");
    // The slash in the name is there for the path tests, which must write it as %2F to keep it in
    // one path segment.
    slash_ = std::make_shared<og::testing::FakeProxy>("x/y");
    provider_ = std::make_shared<og::testing::FakeProvider>(
        "pd", std::vector<constant::ProxyPtr>{a_, b_, slash_}, constant::provider::VehicleType::Compatible);
    config::GroupCommonOption o;
    o.Name = "GLOBAL";
    global_ = adapter::WrapProxyAdapter(*og::NewSelector(o, {provider_}));
    config::GroupCommonOption f;
    f.Name = "auto";
    f.URL = "http://127.0.0.1:1/";
    fallback_ = adapter::WrapProxyAdapter(*og::NewFallback(f, {provider_}));
    tunnel::UpdateProxies({{"a", a_}, {"b", b_}, {"x/y", slash_}, {"GLOBAL", global_}, {"auto", fallback_}},
                          {{"pd", provider_}});
    Config cfg;
    // Port 0 lets the kernel choose a free port, and the real address comes back through Start.
    cfg.Addr = "127.0.0.1:0";
    cfg.Secret = kSecret;
    cfg.Cors.AllowOrigins = {"*"};
    cfg.Cors.AllowPrivateNetwork = true;
    addr_ = Start(cfg);
    // A fatal failure in SetUp skips the test body, while TearDown still runs and stops whatever
    // was started.
    ASSERT_FALSE(addr_.empty());
  }
  void TearDown() override {
    // The server goes first, so that the tables are emptied only when no listener is taking
    // requests any more.
    StopAll();
    tunnel::UpdateProxies({}, {});
  }
  // The single quotes are for the shell that runs curl: without them the "&" in a query string
  // would end the command.
  std::string Url(const std::string& path) const { return "'http://" + addr_ + path + "'"; }
  // The extra arguments go before the URL and carry their own quoting.
  Reply Get(const std::string& path, const std::string& extra = "") const {
    return Http(std::string("-H 'Authorization: Bearer ") + kSecret + "' " + extra + " " + Url(path));
  }
  // An empty body sends no data at all. A body is put between single quotes, so it must not
  // contain one. Curl labels it as form data by default, so the routes under test have to take
  // JSON without the matching content type.
  Reply Send(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::string args = "-X " + method + " -H 'Authorization: Bearer " + kSecret + "' ";
    if (!body.empty()) args += "--data-binary '" + body + "' ";
    return Http(args + Url(path));
  }

  // The server reaches the same objects through the tunnel tables, so a test can set a delay
  // result or read a check counter here and see the effect over HTTP.
  std::shared_ptr<og::testing::FakeProxy> a_, b_, slash_;
  std::shared_ptr<og::testing::FakeProvider> provider_;
  constant::ProxyPtr global_, fallback_;
  std::string addr_;
};

TEST_F(RouteTest, HelloVersionAndRouterReplies) {
  auto hello = Get("/");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "{\"hello\":\"halvex\"}\n");
  EXPECT_TRUE(hello.HasHeader("Content-Type: application/json"));
  auto version = Get("/version");
  EXPECT_EQ(version.body, "{\"zentra\":true,\"version\":\"1.10.0\"}\n");
  EXPECT_EQ(Get("/nowhere").status, 404);
  // A known path with the wrong method gives 405, where an unknown path gives 404. The GET on
  // /restart below relies on this to be refused without restarting anything.
  EXPECT_EQ(Send("POST", "/version").status, 405);
  EXPECT_EQ(Get("/restart").status, 405);
  // No UI folder was set when the fixture's server started, so the path does not exist.
  EXPECT_EQ(Get("/ui").status, 404);
}

// POST /restart replaces the process image: the engine's own test runs it.
TEST_F(RouteTest, UpgradeWithoutAReleaseSourceAndUIUpdates) {
  ::unsetenv(component::updater::kReleaseURLSetting);
  // The setting was removed from the environment just before, so a value on the machine running
  // the tests cannot turn this into a real download.
  auto upgrade = Send("POST", "/upgrade?force=true");
  EXPECT_EQ(upgrade.status, 500);
  EXPECT_EQ(upgrade.body, "{\"message\":\"update error: no release source configured\"}\n");

  component::updater::testing::FilesServer files;
  ASSERT_TRUE(files.Ready());
  // The file server presents its own certificate over TLS, so the engine has to accept it before
  // the first download. The reset at the end of the test undoes this for the process.
  ASSERT_TRUE(component::ca::AddCertificate(files.CertificatePem()));
  zentra::testing::TempDir ui;
  // The UI path is taken when a server is started, so it has to be set before the restart on the
  // next line. That restart also changes the port, hence the new addr_.
  SetUIPath(ui.path);
  addr_ = Start(Config{.Addr = "127.0.0.1:0", .Secret = kSecret});
  component::updater::SetDefaultUIUpdater(
      std::make_shared<component::updater::UIUpdater>(ui.path, files.Url("/dash.tgz"), ""));
  // Nothing has been put at /dash.tgz yet, and the updater reports what it received as an unknown
  // file type. Once the archive is there, the same request succeeds without another restart.
  auto failed = Send("POST", "/upgrade/ui");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Json()["message"], "can't extract compressed file: unknown or unsupported file type");
  // A gzip of a tar holding "index.html".
  zentra::testing::TempDir pack;
  pack.Write("index.html", "hi\n");
  // The -C option makes the archive hold the bare name "index.html", so the page ends up directly
  // under /ui/.
  const std::string tgz = zentra::testing::Shell("tar -C " + pack.path + " -czf - index.html");
  files.Put("/dash.tgz", tgz);
  auto ok = Send("POST", "/upgrade/ui");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  // Sent without an Authorization header on a server that has a secret: the UI pages are served to
  // a client that has not logged in.
  auto page = Http(Url("/ui/index.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "hi\n");
  SetUIPath("");
  component::ca::ResetCertificate();
}

TEST_F(RouteTest, Authentication) {
  // The scheme is matched exactly, with capital B and one space, and the rest must equal the whole
  // secret. "wrong!" has the same six characters in length as "s3cret" and differs in content,
  // "s3cret2" has it as a prefix, and two spaces leave a token that begins with a space.
  const struct {
    std::string header;
    int status;
  } cases[] = {
      {"Authorization: Bearer s3cret", 200},  {"Authorization: bearer s3cret", 401},
      {"Authorization: Bearers3cret", 401},   {"Authorization: Bearer  s3cret", 401},
      {"Authorization: Bearer wrong!", 401},  {"Authorization: Bearer s3cret2", 401},
      {"X-None: 1", 401},
  };
  for (const auto& c : cases) {
    // Get would add a valid Authorization header of its own, so the request is built by hand.
    auto r = Http("-H '" + c.header + "' " + Url("/version"));
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
  // The token query parameter counts only for WebSocket requests.
  EXPECT_EQ(Http(Url("/version?token=s3cret")).status, 401);
}

TEST_F(RouteTest, WebSocketTokens) {
  // A wrong token refuses even with a correct Authorization header.
  auto wrong = WebSocket(addr_, "/traffic?token=nope", {{"Authorization", "Bearer s3cret"}}, 0);
  // The client reads the 401 from the failed upgrade reply; zero frames are asked for, as the
  // handshake is the whole test.
  EXPECT_EQ(wrong.status, 401);
  // An empty token leaves the decision to the header.
  auto header = WebSocket(addr_, "/traffic?token=", {{"Authorization", "Bearer s3cret"}}, 1, 3s);
  EXPECT_EQ(header.status, 101);
  // The first traffic record comes only after about a second, which the 3 s limit above has to
  // cover.
  ASSERT_EQ(header.frames.size(), 1u) << header.error;
  // The Upgrade header in another case is no WebSocket request: its token is
  // not looked at.
  auto cased = Http("-H 'Upgrade: WebSocket' -H 'Connection: Upgrade' " + Url("/version?token=s3cret"));
  EXPECT_EQ(cased.status, 401);
}

TEST_F(RouteTest, Cors) {
  auto pre = Http("-X OPTIONS -H 'Origin: http://dash.example' -H 'Access-Control-Request-Method: put' "
                  "-H 'Access-Control-Request-Headers: content-type, authorization' "
                  "-H 'Access-Control-Request-Private-Network: true' " + Url("/proxies/GLOBAL"));
  // The preflight carries no Authorization header and still gets 200, so it is answered before the
  // secret is checked. Browsers send preflights without credentials, so a 401 here would block
  // every cross-origin call from a dashboard.
  EXPECT_EQ(pre.status, 200);
  EXPECT_TRUE(pre.HasHeader("Access-Control-Allow-Origin: *")) << pre.head;
  // The method was asked for as "put" and comes back in upper case, while the header list below
  // comes back as it was sent.
  EXPECT_TRUE(pre.HasHeader("Access-Control-Allow-Methods: PUT")) << pre.head;
  EXPECT_TRUE(pre.HasHeader("Access-Control-Allow-Headers: content-type, authorization")) << pre.head;
  EXPECT_TRUE(pre.HasHeader("Access-Control-Allow-Private-Network: true")) << pre.head;
  EXPECT_TRUE(pre.HasHeader("Access-Control-Max-Age: 300")) << pre.head;
  auto simple = Get("/version", "-H 'Origin: http://dash.example'");
  EXPECT_TRUE(simple.HasHeader("Access-Control-Allow-Origin: *"));
  // The reply depends on the Origin header, and this tells caches not to reuse it for another
  // origin.
  EXPECT_TRUE(simple.HasHeader("Vary: Origin"));
}

TEST(RouteCors, OriginListAndPrivateNetwork) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = kSecret;
  cfg.Cors.AllowOrigins = {"http://good.example", "https://*.dash.example"};
  cfg.Cors.AllowPrivateNetwork = false;
  const auto addr = Start(cfg);
  ASSERT_FALSE(addr.empty());
  auto pre = [&](const std::string& origin) {
    return Http("-X OPTIONS -H 'Origin: " + origin +
                "' -H 'Access-Control-Request-Method: GET' -H 'Access-Control-Request-Private-Network: true' "
                "'http://" + addr + "/version'");
  };
  // Origins are compared without regard to case, and the reply repeats the origin as the client
  // wrote it, not as the list has it.
  auto good = pre("http://GOOD.example");
  EXPECT_EQ(good.status, 200);
  EXPECT_TRUE(good.HasHeader("Access-Control-Allow-Origin: http://GOOD.example")) << good.head;
  EXPECT_FALSE(good.HasHeader("Access-Control-Allow-Private-Network"));
  EXPECT_TRUE(pre("https://a.dash.example").HasHeader("Access-Control-Allow-Origin: https://a.dash.example"));
  auto bad = pre("http://evil.example");
  // A refused origin does not show in the status. The grant is simply missing, and the browser is
  // what then blocks the page.
  EXPECT_EQ(bad.status, 200);
  EXPECT_FALSE(bad.HasHeader("Access-Control-Allow-Origin"));
  // A disallowed origin's request is still served, without CORS headers.
  auto served = Http("-H 'Origin: http://evil.example' -H 'Authorization: Bearer s3cret' 'http://" + addr + "/version'");
  EXPECT_EQ(served.status, 200);
  EXPECT_FALSE(served.HasHeader("Access-Control-Allow-Origin"));
  StopAll();
}

TEST(RouteMends, NoSecretRefusesEveryInterface) {
  // The capture has to exist before the recreation, or the log line could pass unseen.
  zentra::testing::LogCapture logs;
  Config open;
  open.Addr = "0.0.0.0:" + std::to_string(zentra::testing::FreePort());
  // Start would be no use here, since no address is going to appear; the log line is the sign that
  // the attempt is over.
  ReCreateServer(open);
  ASSERT_TRUE(logs.WaitFor("External controller listen error: refusing to listen on", 1, 5s)) << logs.All();
  EXPECT_TRUE(ServingAddress().empty());
}

// Cross-origin grants by secret and origin list: with a secret as the
// origin list says; without one the wildcard ("*" or no list) grants
// nothing, while origins and patterns named in the list still get their
// headers, private network included.
TEST(RouteCors, TableOfSecretAndOrigins) {
  // One row is one server configuration plus one origin, tried with a preflight and with a plain
  // request.
  struct Case {
    bool secret;
    std::vector<std::string> list;
    std::string origin;
    std::string allow;  // the Access-Control-Allow-Origin expected; "" for none
  } cases[] = {
      {true, {"*"}, "http://page.example", "*"},
      {true, {}, "http://page.example", "*"},
      {true, {"http://good.example"}, "http://good.example", "http://good.example"},
      {true, {"https://*.dash.example"}, "https://a.dash.example", "https://a.dash.example"},
      {true, {"http://good.example"}, "http://evil.example", ""},
      {false, {"*"}, "http://page.example", ""},
      {false, {}, "http://page.example", ""},
      {false, {"*", "http://good.example"}, "http://page.example", ""},
      {false, {"*", "http://good.example"}, "http://good.example", "http://good.example"},
      {false, {"https://*.dash.example"}, "https://a.dash.example", "https://a.dash.example"},
      {false, {"http://good.example"}, "http://evil.example", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Addr = "127.0.0.1:0";
    if (c.secret) cfg.Secret = kSecret;
    cfg.Cors.AllowOrigins = c.list;
    // On in every row, so that the private network header has to come and go with the origin's
    // grant and not with this switch.
    cfg.Cors.AllowPrivateNetwork = true;
    const auto addr = Start(cfg);
    ASSERT_FALSE(addr.empty());
    const std::string what = (c.secret ? "secret " : "open ") + fmt::format("[{}] ", fmt::join(c.list, " ")) + c.origin;
    auto pre = Http("-X OPTIONS -H 'Origin: " + c.origin +
                    "' -H 'Access-Control-Request-Method: PUT' -H 'Access-Control-Request-Private-Network: true' "
                    "'http://" + addr + "/configs'");
    EXPECT_EQ(pre.status, 200) << what;
    auto plain = Http("-H 'Origin: " + c.origin + "' -H 'Authorization: Bearer " + std::string(kSecret) + "' 'http://" +
                      addr + "/version'");
    // Rows without a grant expect 200 as well: the origin list decides about headers, not about
    // whether the request is served.
    EXPECT_EQ(plain.status, 200) << what;
    if (c.allow.empty()) {
      EXPECT_FALSE(pre.HasHeader("Access-Control-Allow-Origin")) << what << pre.head;
      EXPECT_FALSE(pre.HasHeader("Access-Control-Allow-Private-Network")) << what << pre.head;
      EXPECT_FALSE(plain.HasHeader("Access-Control-Allow-Origin")) << what << plain.head;
    } else {
      EXPECT_TRUE(pre.HasHeader("Access-Control-Allow-Origin: " + c.allow)) << what << pre.head;
      EXPECT_TRUE(pre.HasHeader("Access-Control-Allow-Methods: PUT")) << what << pre.head;
      EXPECT_TRUE(pre.HasHeader("Access-Control-Allow-Private-Network: true")) << what << pre.head;
      EXPECT_TRUE(plain.HasHeader("Access-Control-Allow-Origin: " + c.allow)) << what << plain.head;
    }
    // Stopping inside the loop gives the next row a fresh start with no old address to be mistaken
    // for the new one.
    StopAll();
  }
}

// A child forked just before an update (a TUN set-up command, say) still
// holds the controller's listening socket for a moment. The update binds
// the address again once the child lets go, instead of leaving the
// controller closed.
TEST(RouteMends, BindsAgainAnAddressAForkedChildStillHolds) {
  zentra::testing::LogCapture logs;
  // The level is process-wide. Debug lets the lowest level messages reach the capture, and the
  // saved level is put back at the end.
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::Debug);
  Config cfg;
  // The port must be fixed. With port 0 the second server would simply get another one, and the
  // held socket would never be in its way.
  cfg.Addr = "127.0.0.1:" + std::to_string(zentra::testing::FreePort());
  cfg.Secret = "first";
  const auto addr = Start(cfg);
  ASSERT_FALSE(addr.empty());
  // The pipe is the release signal: when the parent closes its write end, the child's read returns
  // and the child exits.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  // The fork comes after the server is up, so the child inherits the listening socket and keeps
  // the address taken even when the parent closes its own copy.
  const pid_t child = ::fork();
  if (child == 0) {
    // Holds every descriptor of the parent until the pipe closes.
    ::close(hold[1]);
    // The child closed its copy of the write end first, as its read would otherwise never see the
    // pipe's end. It uses only system calls, because other threads' locks may have been copied in
    // a locked state, and _exit skips the parent's cleanup handlers.
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(hold[0]);
  Config changed = cfg;
  changed.Secret = "second";
  // The address stays the same, so Start could not tell the new server from the old; the log and
  // the changed secret do that instead.
  ReCreateServer(changed);
  // The result is kept and asserted only after the child has been released and reaped, so a
  // failure here leaves no child behind.
  const bool retried = logs.WaitFor("is still held, binding it again", 1, 10s);
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(retried) << logs.All();
  const std::string version = "-H 'Authorization: Bearer second' 'http://" + addr + "/version'";
  // Only the new server accepts "second", so a 200 proves that the changed config is the one
  // serving, not the old listener.
  EXPECT_TRUE(zentra::testing::WaitUntil([&] { return Http(version, 2).status == 200; })) << logs.All();
  // The bind that had to be repeated must not be reported as a final listen failure.
  EXPECT_FALSE(logs.Has("External controller listen error")) << logs.All();
  log::SetLevel(level);
  StopAll();
}

TEST(RouteMends, LoopbackAddresses) {
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1:9090"));
  EXPECT_TRUE(IsLoopbackAddress("127.8.0.1:9090"));
  EXPECT_TRUE(IsLoopbackAddress("[::1]:9090"));
  EXPECT_TRUE(IsLoopbackAddress("localhost:9090"));
  EXPECT_FALSE(IsLoopbackAddress(":9090"));
  EXPECT_FALSE(IsLoopbackAddress("0.0.0.0:9090"));
  EXPECT_FALSE(IsLoopbackAddress("192.168.1.2:9090"));
  EXPECT_FALSE(IsLoopbackAddress("[::]:9090"));
}

// The lengths count too: "abc" does not equal "abcd", although all of its characters match.
TEST(RouteSafeEqual, Cases) {
  EXPECT_TRUE(SafeEqual("", ""));
  EXPECT_TRUE(SafeEqual("abc", "abc"));
  EXPECT_FALSE(SafeEqual("abc", "abd"));
  EXPECT_FALSE(SafeEqual("abc", "abcd"));
  EXPECT_FALSE(SafeEqual("", "a"));
}

TEST_F(RouteTest, BodiesAreBounded) {
  // 2 << 20 is 2,097,152 bytes, or 2 MiB. It is passed as a file because Linux does not take a
  // single command-line argument of that size.
  const std::string big(2 << 20, 'x');
  zentra::testing::TempDir dir;
  const auto file = dir.Write("body", big);
  auto r = Http(std::string("-X PUT -H 'Authorization: Bearer ") + kSecret + "' --data-binary @" + file + " " +
                Url("/proxies/GLOBAL"));
  // The path names a real group, so the refusal comes from the size and not from a missing target.
  EXPECT_EQ(r.status, 413);
}

TEST_F(RouteTest, LiveStreams) {
  // Traffic: nothing for a second, then one record a second.
  const auto start = std::chrono::steady_clock::now();
  // The -N flag stops curl from buffering, and -m 2 cuts the endless stream after two seconds,
  // which leaves room for the record due after one. The lower time bound below shows that the
  // server did not end the stream itself.
  auto traffic = Get("/traffic", "-N -m 2");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_THAT(traffic.head, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(traffic.body, HasSubstr("{\"up\":0,\"down\":0}\n"));

  auto memory = WebSocket(addr_, "/memory?token=s3cret", {}, 2, 4s);
  ASSERT_EQ(memory.frames.size(), 2u) << memory.error;
  // The first memory record is a fixed zero record; real figures start with the second, so two
  // frames are needed to see one.
  EXPECT_EQ(memory.frames[0], "{\"inuse\":0,\"oslimit\":0}\n");
  EXPECT_GT(json::parse(memory.frames[1])["inuse"].get<std::uint64_t>(), 0u);

  // Level names must match exactly: "warn" is refused because the name is "warning", and "Info"
  // because of its capital.
  for (const char* bad : {"warn", "Info", "verbose"}) {
    auto r = Get(std::string("/logs?level=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n");
  }
}

TEST_F(RouteTest, LogStreams) {
  // The clients connect one after another, so a background thread keeps logging a debug and a
  // warning line about every 50 ms for whichever stream is open.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      log::Debugln("debug line");
      log::Warnln("warning <line>");
      std::this_thread::sleep_for(50ms);
    }
  });
  auto plain = WebSocket(addr_, "/logs?token=s3cret", {}, 2, 4s);
  auto structured = WebSocket(addr_, "/logs?token=s3cret&level=warning&format=structured", {}, 1, 4s);
  // The format name is matched exactly, so "Structured" falls back to the plain record with a
  // "type" key.
  auto cased = WebSocket(addr_, "/logs?token=s3cret&level=warning&format=Structured", {}, 1, 4s);
  auto chunked = Get("/logs?level=error", "-N -m 1");
  // The writer is stopped and joined before the first assertion. A failed ASSERT returns from the
  // test at once, and destroying a thread that is still joinable terminates the process.
  stop = true;
  writer.join();
  ASSERT_EQ(plain.frames.size(), 2u) << plain.error;
  // No level was asked for, and the debug lines written in between are left out, so both frames
  // must be warnings.
  for (const auto& f : plain.frames) {
    EXPECT_TRUE(f.ends_with("\n"));
    EXPECT_EQ(f, "{\"type\":\"warning\",\"payload\":\"warning \\u003cline\\u003e\"}\n");
  }
  ASSERT_EQ(structured.frames.size(), 1u) << structured.error;
  auto s = json::parse(structured.frames[0]);
  // The structured form says "warn" where the plain form and the level parameter say "warning".
  EXPECT_EQ(s["level"], "warn");
  EXPECT_EQ(s["fields"], json::array());
  EXPECT_EQ(s["time"].get<std::string>().size(), 8u);
  ASSERT_EQ(cased.frames.size(), 1u);
  EXPECT_TRUE(json::parse(cased.frames[0]).contains("type"));
  // Error level only: a plain client gets not even a status line.
  EXPECT_EQ(chunked.status, 0);
}

TEST_F(RouteTest, ProxiesAndGroups) {
  auto all = Get("/proxies").Json();
  for (const char* name : {"a", "b", "x/y", "GLOBAL", "auto"}) EXPECT_TRUE(all["proxies"].contains(name)) << name;
  EXPECT_EQ(Get("/proxies/nope").body, "{\"message\":\"Resource not found\"}\n");
  // The escaped slash must not be treated as a path separator; it is decoded only as part of the
  // proxy's name.
  EXPECT_EQ(Get("/proxies/x%2Fy").status, 200);

  // The key is written "Name" here and "name" further down, and both are accepted.
  EXPECT_EQ(Send("PUT", "/proxies/GLOBAL", "{\"Name\":\"b\"}").status, 204);
  EXPECT_EQ(Get("/proxies/GLOBAL").Json()["now"], "b");
  // A missing name parses without error, so the failure comes from the selector, unlike the body
  // below that is no JSON at all.
  auto none = Send("PUT", "/proxies/GLOBAL", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.Json()["message"], "Selector update error: proxy not exist");
  EXPECT_EQ(Send("PUT", "/proxies/GLOBAL", "not json").Json()["message"], "Body invalid");
  EXPECT_EQ(Send("PUT", "/proxies/a", "{\"name\":\"b\"}").Json()["message"], "Must be a Selector");
  EXPECT_EQ(Send("PUT", "/proxies/nope", "{\"name\":\"b\"}").status, 404);
  // DELETE is refused for the selector but accepted for the fallback group two lines down.
  EXPECT_EQ(Send("DELETE", "/proxies/GLOBAL").Json()["message"], "Body invalid");
  EXPECT_EQ(Send("PUT", "/proxies/auto", "{\"name\":\"b\"}").status, 204);
  EXPECT_EQ(Send("DELETE", "/proxies/auto").status, 204);

  // The first three rows fail while the query is read, the third for its list of 29 statuses. A
  // timeout of 0 is valid but already over, hence 504. With 1000 the test does run and fails, as
  // the fake has no result set yet, hence 503.
  const struct {
    std::string query;
    int status;
    std::string message;
  } delays[] = {
      {"timeout=40000", 400, "Body invalid"},
      {"timeout=", 400, "Body invalid"},
      {"timeout=1000&expected=1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29", 400,
       "Body invalid"},
      {"timeout=0", 504, "Timeout"},
      {"timeout=1000", 503, "An error occurred in the delay test"},
  };
  for (const auto& d : delays) {
    auto r = Get("/proxies/a/delay?url=http://127.0.0.1:1/&" + d.query);
    EXPECT_EQ(r.status, d.status) << d.query;
    EXPECT_EQ(r.Json()["message"], d.message) << d.query;
  }
  // The same request now succeeds, so the 503 above came from the proxy's result and not from the
  // query.
  a_->SetTestResult(25);
  auto ok = Get("/proxies/a/delay?url=http://127.0.0.1:1/&timeout=1000");
  EXPECT_EQ(ok.body, "{\"delay\":25}\n");

  auto groups = Get("/group").Json()["proxies"];
  // GLOBAL and auto; the three plain proxies are not groups.
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_EQ(Get("/group/GLOBAL").status, 200);
  EXPECT_EQ(Get("/group/a").status, 404);
  EXPECT_EQ(Get("/group/a/delay?timeout=100").status, 404);
  b_->SetTestResult(30);
  auto group = Get("/group/GLOBAL/delay?url=http://127.0.0.1:1/&timeout=1000").Json();
  EXPECT_EQ(group["a"], 25);
  EXPECT_EQ(group["b"], 30);
  // x/y never got a test result. Its failure leaves it out of the map instead of failing the whole
  // group's reply.
  EXPECT_FALSE(group.contains("x/y"));
  EXPECT_EQ(Get("/group/auto/delay?timeout=x").status, 400);
}

TEST_F(RouteTest, ProviderRecordsKeepTheirKeyOrder) {
  const auto body = Get("/providers/proxies/pd").body;
  // The raw text is searched because the parsed json type sorts its keys and would lose the order.
  // Each search starts where the last key was found, so a key that comes too early is missed. The
  // last text includes the closing brace, so nothing may follow it.
  std::size_t at = 0;
  for (const char* key : {"\"name\":\"pd\"", "\"type\":\"Proxy\"", "\"vehicleType\":\"Compatible\"",
                          "\"proxies\":[", "\"testUrl\":", "\"expectedStatus\":\"*\"",
                          "\"updatedAt\":\"0001-01-01T00:00:00Z\"}"}) {
    const auto found = body.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << body;
    at = found;
  }
  // Without subscription data the key is left out altogether, not written as null.
  EXPECT_EQ(body.find("subscriptionInfo"), std::string::npos);
  // "r" is given first and yet "empty" must come first in the reply. The provider without rules
  // must also have no "payload" key, where "r" lists its one rule.
  tunnel::UpdateRules({}, {},
                      {{"r", rules::provider::NewInlineProvider("r", constant::provider::RuleBehavior::Domain,
                                                                {"a.example"}, {})},
                       {"empty", rules::provider::NewInlineProvider("empty", constant::provider::RuleBehavior::Domain,
                                                                    {}, {})}});
  const auto rules = Get("/providers/rules").body;
  EXPECT_TRUE(WholeMatchResult(rules, 
                         R"(\{"providers":\{"empty":\{"behavior":"Domain","format":"","name":"empty","ruleCount":0,)"
                         R"("type":"Rule","vehicleType":"Inline","updatedAt":"[^"]+"\},)"
                         R"("r":\{"behavior":"Domain","format":"","name":"r","ruleCount":1,"type":"Rule",)"
                         R"("vehicleType":"Inline","updatedAt":"[^"]+","payload":\["a.example"\]\}\}\}\n)"));
  // The fixture's TearDown clears only the proxy tables, so the rule providers have to be removed
  // here.
  tunnel::UpdateRules({}, {}, {});
}

TEST_F(RouteTest, ProxyProviderRecordsAsTheProvidersWriteThem) {
  // The proxy types are registered before any provider list with "type: direct" is read.
  adapter::outbound::RegisterProxyTypes();
  // The second string is the subscription's usage data; its four numbers must come back under
  // subscriptionInfo.
  zentra::testing::SubscriptionServer server("proxies:\n- {name: A, type: direct}\n",
                                             "upload=1; download=2; total=3; expire=4");
  ASSERT_TRUE(server.Ready());
  auto parse = [](const std::string& name, const std::string& yaml) {
    auto m = common::value::ParseYAML(yaml);
    return adapter::provider::ParseProxyProvider(name, *m->Get<common::value::Map>());
  };
  auto sub = parse("sub", "{type: http, url: '" + server.Url("/s") +
                              "', health-check: {url: 'http://127.0.0.1:9/t', expected-status: '200/204'}}");
  ASSERT_TRUE(sub) << sub.error().Text();
  zentra::testing::IoLoop loop;
  // Initial is a coroutine, so the loop runs it to its end here. The record is asked for only
  // after that, when proxy A has been loaded.
  ASSERT_TRUE(loop.Run((*sub)->Initial()));
  auto in = parse("in", "{type: inline, payload: [{name: B, type: direct}]}");
  ASSERT_TRUE(in) << in.error().Text();
  // Replaces the whole table while the server keeps running, so the new providers are visible
  // without a restart.
  tunnel::UpdateProxies({{"a", a_}, {"GLOBAL", global_}}, {{"pd", provider_}, {"sub", *sub}, {"in", *in}});
  EXPECT_TRUE(WholeMatchResult(Get("/providers/proxies/sub").body, R"(\{"name":"sub","type":"Proxy","vehicleType":"HTTP","proxies":\[\{.*"name":"A".*\}\],)"
                                      R"("testUrl":"http://127.0.0.1:9/t","expectedStatus":"200/204","updatedAt":"2[^"]+",)"
                                      R"("subscriptionInfo":\{"Upload":1,"Download":2,"Total":3,"Expire":4\}\}\n)"));
  // The leading 2 in the time asks for a real year instead of the zero time 0001. The closing
  // brace right after it rules out a subscriptionInfo key for inline providers.
  const std::string inline_record =
      R"(\{"name":"in","type":"Proxy","vehicleType":"Inline","proxies":\[\{.*"name":"B".*\}\],)"
      R"("testUrl":"","expectedStatus":"\*","updatedAt":"2[^"]+"\}\n)";
  const auto before = Get("/providers/proxies/in").body;
  EXPECT_TRUE(WholeMatchResult(before, inline_record));
  EXPECT_EQ(Send("PUT", "/providers/proxies/in").status, 204);
  const auto after = Get("/providers/proxies/in").body;
  EXPECT_TRUE(WholeMatchResult(after, inline_record));
  EXPECT_NE(before, after);  // the update moved "updatedAt"
  // The list of all providers holds the same records, by name.
  const auto all = Get("/providers/proxies").body;
  // The record's final newline is cut off before the search, since inside the list the record is
  // followed by other text.
  EXPECT_NE(all.find("\"in\":" + after.substr(0, after.size() - 1)), std::string::npos) << all;
}

// Of two proxies of one name in a provider, the first in its list is the
// one a name reaches.
TEST_F(RouteTest, TheFirstOfTwoSameNamedProviderProxiesIsTheOneTested) {
  auto first = std::make_shared<og::testing::FakeProxy>("twin");
  auto second = std::make_shared<og::testing::FakeProxy>("twin");
  // Different results make the two proxies distinguishable by the delay in the reply: 12 is the
  // first, 34 would be the second.
  first->SetTestResult(12);
  second->SetTestResult(34);
  auto dup = std::make_shared<og::testing::FakeProvider>("dup", std::vector<constant::ProxyPtr>{first, second},
                                                         constant::provider::VehicleType::Compatible);
  tunnel::UpdateProxies({{"a", a_}, {"GLOBAL", global_}}, {{"pd", provider_}, {"dup", dup}});
  EXPECT_EQ(Get("/providers/proxies/dup/twin").status, 200);
  EXPECT_EQ(Get("/providers/proxies/dup/twin/healthcheck?timeout=1000").body, "{\"delay\":12}\n");
}

TEST_F(RouteTest, ProvidersAndRules) {
  auto providers = Get("/providers/proxies").Json()["providers"];
  ASSERT_TRUE(providers.contains("pd"));
  EXPECT_EQ(providers["pd"]["vehicleType"], "Compatible");
  EXPECT_EQ(providers["pd"]["type"], "Proxy");
  EXPECT_EQ(providers["pd"]["proxies"].size(), 3u);
  EXPECT_EQ(Get("/providers/proxies/pd").Json()["name"], "pd");
  EXPECT_EQ(Get("/providers/proxies/nope").status, 404);
  EXPECT_EQ(Send("PUT", "/providers/proxies/pd").status, 204);
  EXPECT_EQ(Get("/providers/proxies/pd/healthcheck").status, 204);
  // Exactly one check, from the healthcheck request; the PUT before it did not count as one.
  EXPECT_EQ(provider_->Checks(), 1);
  EXPECT_EQ(Get("/providers/proxies/pd/a").status, 200);
  EXPECT_EQ(Get("/providers/proxies/pd/x%2Fy").status, 200);
  EXPECT_EQ(Get("/providers/proxies/pd/nope").status, 404);
  b_->SetTestResult(12);
  EXPECT_EQ(Get("/providers/proxies/pd/b/healthcheck?timeout=1000").body, "{\"delay\":12}\n");
  // An empty table is written as an empty object, not as null.
  EXPECT_EQ(Get("/providers/rules").body, "{\"providers\":{}}\n");
  EXPECT_EQ(Send("PUT", "/providers/rules/nope").status, 404);
  EXPECT_EQ(Send("POST", "/providers/rules/nope").status, 404);
  EXPECT_EQ(Get("/rules").body, "{\"rules\":[]}\n");
}

TEST_F(RouteTest, Configs) {
  auto general = Get("/configs").Json();
  EXPECT_TRUE(general.contains("mode"));
  EXPECT_TRUE(general.contains("log-level"));
  EXPECT_EQ(Send("PATCH", "/configs", "{\"mode\":\"global\"}").status, 204);
  // Read from the tunnel itself, to show that the patch reached the engine and not just the reply.
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(Send("PATCH", "/configs", "{\"mode\":\"rule\"}").status, 204);
  // Wrong values, wrong types, text that is no JSON, and JSON that is not an object all get the
  // same answer, and the mode checked after the loop must be untouched.
  for (const char* bad : {"{\"mode\":\"sideways\"}", "{\"log-level\":\"loud\"}", "{\"allow-lan\":\"yes\"}",
                          "{\"port\":\"7890\"}", "not json", "[]"}) {
    auto r = Send("PATCH", "/configs", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.Json()["message"], "Body invalid") << bad;
  }
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
  // A TUN stack outside the list refuses the whole patch.
  auto bad_stack = Send("PATCH", "/configs", "{\"mode\":\"global\",\"tun\":{\"stack\":\"nonsense\"}}");
  EXPECT_EQ(bad_stack.status, 400);
  EXPECT_EQ(bad_stack.Json()["message"], "Body invalid");
  // The valid "global" in the same patch was not applied either, so the body is checked in full
  // before anything changes.
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Rule);
  // "tun" keys are laid over the last applied TUN settings (off here).
  EXPECT_EQ(Send("PATCH", "/configs", "{\"tun\":{\"stack\":\"mixed\",\"mtu\":1400}}").status, 204);
  // The stack is accepted in lower case and reads back capitalised.
  EXPECT_EQ(Get("/configs").Json()["tun"]["stack"], "Mixed");
  EXPECT_EQ(Get("/configs").Json()["tun"]["mtu"], 1400);
  // The patch did not mention "enable", so it keeps its former value; no TUN device is opened by
  // this test.
  EXPECT_EQ(Get("/configs").Json()["tun"]["enable"], false);

  // Each patched setting reads back as patched.
  const struct {
    const char* key;
    json value;
  } patched[] = {{"mode", "global"},
                 {"find-process-mode", "always"},
                 {"tcp-concurrent", true},
                 {"interface-name", "lo"},
                 {"allow-lan", true},
                 {"bind-address", "127.0.0.1"},
                 {"skip-auth-prefixes", json::array({"10.0.0.0/8"})},
                 {"lan-allowed-ips", json::array({"192.168.0.0/16"})},
                 {"lan-disallowed-ips", json::array({"192.168.1.0/24", "fd00::/8"})},
                 {"log-level", "debug"}};
  // Taken before the loop, so that the settings can be put back afterwards.
  const auto original = Get("/configs").Json();
  for (const auto& p : patched) {
    // A key and a value in double braces make an object with one member, for example
    // {"mode":"global"}.
    ASSERT_EQ(Send("PATCH", "/configs", json{{p.key, p.value}}.dump()).status, 204) << p.key;
    EXPECT_EQ(Get("/configs").Json()[p.key], p.value) << p.key;
  }
  // Settings that read as null before have nothing to go back to and are skipped. The three
  // address lists are set outright: everything allowed, nothing disallowed, no prefix exempt from
  // authentication.
  json restore = json::object();
  for (const auto& p : patched)
    if (!original[p.key].is_null()) restore[p.key] = original[p.key];
  restore["lan-allowed-ips"] = json::array({"0.0.0.0/0", "::/0"});
  for (const char* k : {"skip-auth-prefixes", "lan-disallowed-ips"}) restore[k] = json::array();
  EXPECT_EQ(Send("PATCH", "/configs", restore.dump()).status, 204);

  // A port opens its listener; 0 stops it.
  const auto port = zentra::testing::FreePort();
  EXPECT_EQ(Send("PATCH", "/configs", "{\"mixed-port\":" + std::to_string(port) + "}").status, 204);
  // Each look is a connection the listener serves: a longer step.
  EXPECT_TRUE(zentra::testing::WaitUntil([&] { return zentra::testing::CanConnect(port); },
                                         zentra::testing::kWaitTimeout, 20ms));
  // The port reads back once the listener accepts connections; setting it to 0 afterwards has to
  // make connecting fail again.
  EXPECT_EQ(Get("/configs").Json()["mixed-port"], port);
  EXPECT_EQ(Send("PATCH", "/configs", "{\"mixed-port\":0}").status, 204);
  EXPECT_TRUE(zentra::testing::WaitUntil([&] { return !zentra::testing::CanConnect(port); },
                                         zentra::testing::kWaitTimeout, 20ms));
  auto relative = Send("PUT", "/configs", "{\"path\":\"config.yaml\"}");
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(relative.Json()["message"], "path is not a absolute path");
  // Absolute, so it passes the check before, but it lies outside the scratch home directory, and
  // the message must name the refused path.
  auto outside = Send("PUT", "/configs", "{\"path\":\"/etc/passwd\"}");
  EXPECT_EQ(outside.status, 400);
  EXPECT_THAT(outside.Json()["message"].get<std::string>(),
              HasSubstr("path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: ["));
  // The inline YAML has a list that is never closed, so parsing fails and the running config
  // stays.
  EXPECT_EQ(Send("PUT", "/configs", "{\"payload\":\"mode: [\"}").status, 400);
  // No database is in use: nothing to refresh.
  auto geo = Send("POST", "/configs/geo");
  EXPECT_EQ(geo.status, 204);
}

TEST_F(RouteTest, ConnectionsDnsAndCaches) {
  auto snapshot = Get("/connections").Json();
  EXPECT_TRUE(snapshot.contains("downloadTotal"));
  EXPECT_TRUE(snapshot.contains("connections"));
  // Closing a connection that does not exist is no error.
  EXPECT_EQ(Send("DELETE", "/connections/nothing-like-it").status, 204);
  EXPECT_EQ(Send("DELETE", "/connections").status, 204);
  // A capitalised Upgrade header gets the plain snapshot.
  auto cased = Get("/connections", "-H 'Upgrade: WebSocket'");
  EXPECT_EQ(cased.status, 200);
  auto bad = WebSocket(addr_, "/connections?token=s3cret&interval=abc", {}, 0);
  // The interval is checked before the upgrade, so the client gets an ordinary 400 and no
  // WebSocket.
  EXPECT_EQ(bad.status, 400);
  const auto start = std::chrono::steady_clock::now();
  auto stream = WebSocket(addr_, "/connections?token=s3cret&interval=250", {}, 3);
  ASSERT_EQ(stream.frames.size(), 3u) << stream.error;
  // Three frames have two gaps of 250 ms, together 500 ms; the bound of 450 ms leaves some slack
  // for timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_TRUE(stream.frames[0].ends_with("\n"));

  auto dns = Get("/dns/query?name=example");
  EXPECT_EQ(dns.status, 500);
  EXPECT_EQ(dns.Json()["message"], "DNS section is disabled");
  // Flushing works with DNS disabled too and then has nothing to do.
  EXPECT_EQ(Send("POST", "/cache/fakeip/flush").status, 204);
  EXPECT_EQ(Send("POST", "/cache/dns/flush").status, 204);
}

TEST_F(RouteTest, DnsQueryAndDnsOverHttpsThroughTheEngineResolver) {
  ASSERT_TRUE(dns::dnstest::HaveProgram(dns::dnstest::kDnsmasq)) << "dnsmasq is missing (scripts/install-deps.sh)";
  std::string big;
  // Twelve strings of 200 characters, each with a length byte, make 12 x 201 = 2412 bytes of
  // record data, more than the 2048 bytes allowed for the reply further down.
  for (int i = 0; i < 12; ++i) big += "," + std::string(200, static_cast<char>('a' + i));
  // The string literal is split before "bytes" because a hex escape takes every hex digit that
  // follows, and the "b" would become part of the second byte.
  dns::dnstest::Dnsmasq server(
      {"--host-record=a.test,127.1.1.1", "--txt-record=big.test" + big, "--txt-record=raw.test,\xFF\xFE" "bytes"});
  ASSERT_TRUE(server.Ready());
  dns::Install();
  config::DNS c;
  c.Enable = true;
  // The local dnsmasq is the only nameserver, so the answers are known in advance and do not
  // depend on the network.
  c.NameServer.push_back(config::NameServer{"", server.Addr()});
  dns::UpdateDNS(c, true);

  auto q = Get("/dns/query?name=a.test").Json();
  EXPECT_EQ(q["Status"], 0);
  // The question is shown as a fully qualified name, with the final dot that the query did not
  // have.
  EXPECT_EQ(q["Question"][0]["Name"], "a.test.");
  EXPECT_EQ(q["Question"][0]["Qtype"], 1);
  ASSERT_EQ(q["Answer"].size(), 1u) << q.dump();
  EXPECT_EQ(q["Answer"][0]["data"], "127.1.1.1");
  EXPECT_EQ(q["Answer"][0]["type"], 1);
  // A section without records is left out of the reply instead of being written as an empty list.
  EXPECT_FALSE(q.contains("Authority"));
  EXPECT_EQ(q["RD"], true);
  auto lower = Get("/dns/query?name=a.test&type=aaaa");
  // Record type names must be in upper case.
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(lower.Json()["message"], "invalid query type");
  // Record data from a nameserver are bytes of any kind: the reply shows
  // what is no UTF-8 as U+FFFD instead of failing.
  auto raw = Get("/dns/query?name=raw.test&type=TXT");
  EXPECT_EQ(raw.status, 200) << raw.body;
  ASSERT_EQ(raw.Json()["Answer"].size(), 1u) << raw.body;
  // The two bytes FF and FE each become one U+FFFD, which is EF BF BD in UTF-8; the quotes belong
  // to the way TXT data are written.
  EXPECT_EQ(raw.Json()["Answer"][0]["data"], "\"\xEF\xBF\xBD\xEF\xBF\xBD" "bytes\"");

  // DNS over HTTPS at its own path, outside the secret.
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = kSecret;
  cfg.DohServer = "/dns-query";
  // This server replaces the fixture's, so addr_ no longer answers and the rest of the test uses
  // addr. TearDown stops whichever server is current.
  const auto addr = Start(cfg);
  // Builds a DNS query in wire format, held in a string because it can contain zero bytes.
  auto wire = [](const std::string& name, std::uint16_t type) {
    dns::msg::Msg m;
    m.SetQuestion(name, type);
    auto b = dns::msg::Pack(m);
    return std::string(b->begin(), b->end());
  };
  auto get = wire("a.test", dns::msg::TypeA);
  // Curl is called directly, without -i, since the reply is binary and must start at the first
  // byte of the output. The query travels as unpadded URL-safe base64, the form DNS over HTTPS
  // prescribes for GET.
  auto r = zentra::testing::Curl("'http://" + addr + "/dns-query?dns=" +
                                 common::base64::Encode(get, common::base64::Encoding::RawURL) + "'");
  auto answer = dns::msg::Unpack(std::as_bytes(std::span(r.output)));
  ASSERT_TRUE(answer) << r.output;
  ASSERT_EQ(answer->Answer.size(), 1u);
  EXPECT_EQ(answer->Answer[0].As<dns::msg::AData>()->A.String(), "127.1.1.1");

  zentra::testing::TempDir dir;
  // The binary query goes through a file because a command-line argument cannot hold zero bytes.
  const auto query_file = dir.Write("q", wire("big.test", dns::msg::TypeTXT));
  auto post = zentra::testing::Curl("-H 'Content-Type: application/dns-message' --data-binary @" + query_file +
                                    " 'http://" + addr + "/dns-query'");
  auto cut = dns::msg::Unpack(std::as_bytes(std::span(post.output)));
  ASSERT_TRUE(cut) << post.output.size();
  EXPECT_LE(post.output.size(), 2048u);
  // The 2412 bytes of data do not fit, so the reply is shortened and marked, which tells a
  // resolver that the answer is incomplete.
  EXPECT_TRUE(cut->Hdr.Truncated);
  auto param = Http("-H 'Content-Type: application/dns-message; charset=x' --data-binary @" + query_file +
                    " 'http://" + addr + "/dns-query'");
  // The content type is compared as a whole, so a parameter after it is enough for a refusal.
  // Errors on this path are plain text, not the JSON messages of the other routes.
  EXPECT_EQ(param.status, 500);
  EXPECT_EQ(param.body, "invalid content-type");
  auto put = Http("-X PUT 'http://" + addr + "/dns-query'");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "method not allowed");

  // DNS on in normal mode: the enhancer has no pool to flush.
  EXPECT_EQ(Http("-X POST -H 'Authorization: Bearer s3cret' 'http://" + addr + "/cache/fakeip/flush'").status, 204);
  // The resolver is shared by the process, so it is switched off again for the tests that expect
  // DNS to be disabled.
  c.Enable = false;
  dns::UpdateDNS(c, true);
}

TEST(RouteServers, UnixSocketAndRecreation) {
  zentra::testing::TempDir dir;
  const std::string path = dir.path + "/sub/api.sock";
  std::filesystem::create_directories(dir.path + "/sub");
  // A plain file already sits at the socket's path. The server has to replace it, or binding would
  // fail because the path exists.
  dir.Write("sub/api.sock", "stale");
  zentra::testing::LogCapture logs;
  Config cfg;
  cfg.UnixAddr = path;
  ReCreateServer(cfg);
  // Start watches only the TCP and TLS addresses, so the log line is what tells that the Unix
  // socket is open.
  ASSERT_TRUE(logs.WaitFor("RESTful API unix listening at: " + path, 1, 5s));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "served without a secret, so the owner's alone";
  // Curl connects to the socket, so "engine" is never looked up and serves only as the Host
  // header.
  auto r = Http("--unix-socket " + path + " http://engine/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"zentra\":true,\"version\":\"1.10.0\"}\n");

  // A recreation ends the plain streams of the old server.
  Config tcp;
  tcp.Addr = "127.0.0.1:0";
  const auto addr = Start(tcp);
  // Once the stream has its first line, the recreation comes; the stream
  // must end with it, where it would otherwise go on for ever.
  RawStream traffic(addr, "/traffic");
  // Proves that the stream is running before the server is replaced; an end seen later can then
  // not be a connection that never worked.
  ASSERT_TRUE(traffic.ReadUntil("\"up\"")) << traffic.got;
  ReCreateServer(Config{});
  EXPECT_TRUE(traffic.ReadToEnd(8s)) << "the stream outlived the recreation";
  EXPECT_THAT(traffic.got, HasSubstr("\"up\""));
  StopAll();
}

TEST(RouteServers, WebSocketStreamsOutliveARecreation) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  const auto addr = Start(cfg);
  // The recreation comes once the stream has its first frame.
  auto ws = WebSocket(addr, "/traffic", {}, 3, 30s, [cfg](int frames) {
    // Start blocks the client's coroutine until the new server is up, so the two remaining frames
    // are read after the switch, on the connection to the old server. Plain HTTP streams end at
    // this point instead.
    if (frames == 1) {
      EXPECT_FALSE(Start(cfg).empty());
    }
  });
  EXPECT_EQ(ws.frames.size(), 3u) << ws.error;
  StopAll();
}

TEST(RouteServers, TlsWithASelfSignedCertificate) {
  zentra::testing::LogCapture logs;
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Secret = kSecret;
  // The second argument makes Start wait for the TLS address, as this config opens no plain one.
  const auto addr = Start(cfg, true);
  ASSERT_FALSE(addr.empty()) << logs.All();
  EXPECT_TRUE(logs.Has("RESTful API tls listening at: " + addr));
  // The -k flag is needed because a self-signed certificate cannot be verified by curl.
  auto r = Http("-k -H 'Authorization: Bearer s3cret' 'https://" + addr + "/version'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"zentra\":true,\"version\":\"1.10.0\"}\n");

  Config verify = cfg;
  // Asks for client certificates to be verified while this config names nothing to verify them
  // against, so the server must not start.
  verify.ClientAuthType = "verify-if-given";
  ReCreateServer(verify);
  EXPECT_TRUE(logs.WaitFor("External controller tls listen error:", 1, 5s));
  // ECH keys that do not load fail the start after the listener opened.
  Config ech = cfg;
  // The BEGIN and END markers are right, so the keys are recognised as such and the failure comes
  // from decoding the text between them.
  ech.EchKey = "-----BEGIN ECH KEYS-----\nnot base64\n-----END ECH KEYS-----\n";
  ReCreateServer(ech);
  // (The close of the first server logged a serve error of its own.)
  EXPECT_TRUE(logs.WaitFor("External controller tls serve error: parse ECH keys", 1, 5s)) << logs.All();
  StopAll();
}

TEST(RouteServers, NoAddressNoServer) {
  zentra::testing::LogCapture logs;
  ReCreateServer(Config{});
  // The recreation runs on the home context: work posted there after it
  // runs once it is done.
  std::promise<void> after;
  asio::post(common::coro::IoPool::Get().Home(), [&after] { after.set_value(); });
  // Without this wait the checks below would pass even if the recreation had not run yet, since
  // they only look for things that are absent.
  ASSERT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(ServingAddress().empty());
  EXPECT_FALSE(logs.Has("RESTful API"));
}

TEST(RouteServers, WebUIFolder) {
  zentra::testing::TempDir dir;
  dir.Write("index.html", "<h1>ui</h1>");
  zentra::testing::TempDir outside;
  outside.Write("secret.txt", "top");
  // The link lies inside the UI folder but leads to a file outside it.
  std::filesystem::create_symlink(outside.path + "/secret.txt", dir.path + "/link.txt");
  SetUIPath(dir.path);
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  const auto addr = Start(cfg);
  // Cleared as soon as the server is up, so that later tests start without a UI. The running
  // server keeps the folder it was started with.
  SetUIPath("");
  auto redirect = Http("'http://" + addr + "/ui'");
  // The redirect adds the final slash, without which a browser would resolve the page's relative
  // links against the root.
  EXPECT_EQ(redirect.status, 307);
  EXPECT_TRUE(redirect.HasHeader("Location: /ui/"));
  auto index = Http("'http://" + addr + "/ui/'");
  EXPECT_EQ(index.body, "<h1>ui</h1>");
  // The --path-as-is flag keeps curl from resolving the ".." itself, so the server really gets to
  // see the path that climbs out of the folder.
  EXPECT_EQ(Http("--path-as-is 'http://" + addr + "/ui/../../etc/passwd'").status, 404);
  // The target exists and is readable, so a 404 shows that links leading out of the folder are not
  // followed.
  EXPECT_EQ(Http("'http://" + addr + "/ui/link.txt'").status, 404);
  StopAll();
}

}  // namespace
}  // namespace zentra::hub::route
