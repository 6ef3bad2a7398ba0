// The REST controller of a copy of the real engine in a scratch folder.
// POST /restart and POST /upgrade replace the process image in place (same
// pid, same arguments): the app's socket sees the link drop and the same
// process dial again, and the controller answers on the same port afterwards.
// Also: a PUT /configs that moves the controller, one that keeps its address,
// CORS, and HTTP/2 on the TLS controller.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "component/updater/core.h"
#include "core/engine_process_test.h"
#include "component/updater/files_server_testing.h"
#include "component/updater/package_testing.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Copies the whole stream in binary mode, so executables compare byte for byte. A file that cannot
// be opened gives "", the same as an empty one.
std::string FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Plays the app for an engine copied into a scratch folder.
class CopiedEngine {
 public:
  // The socket is bound and listening before the fork, so the engine can dial as soon as it runs;
  // its connection waits in the backlog until Accept takes it. The child also inherits the
  // environment as it stands at the fork, which EngineUpdatingFrom relies on.
  CopiedEngine() {
    exe_ = dir_.path + "/QuarnCore";
    fs::copy_file(QUARNCORE_PATH, exe_);
    fs::permissions(exe_, fs::perms(0755));
    home_ = dir_.path + "/home";
    fs::create_directories(home_);
    socket_ = dir_.path + "/app.sock";
    // Close-on-exec keeps the listener out of the engine, which gets the socket only as a path.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit in sun_path with its terminator (108 bytes on Linux), as snprintf cuts a
    // longer one.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    // The child only opens the log, redirects and execs. If the exec fails it leaves through
    // _exit, so it neither runs the parent's exit handlers nor goes on with the tests. An exec
    // keeps the pid, so pid_ stays right when the engine later replaces its own image.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Append mode puts each write at the end of the file. Descriptors 1 and 2 made by dup2 are
      // not close-on-exec, so they last through a replaced image as well.
      const int log = ::open((dir_.path + "/engine.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execl(exe_.c_str(), exe_.c_str(), socket_.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // Members are destroyed after this body, so the engine has been killed and reaped before dir_
  // goes. The waitpid also keeps a zombie from staying behind for the rest of the test run.
  ~CopiedEngine() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  /// Accepts the engine's link; the pid on its far side.
  pid_t Accept() {
    // Waits up to 15 seconds for a dial. The -1 of a timeout can't equal the pid of a started
    // engine, so callers just compare the result with pid().
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1) return -1;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The kernel records the peer's credentials when it connects, so this is the pid of the
    // process that dialled. After a restart, an equal pid() shows an exec in place; a spawned
    // successor would have another one.
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    // Bytes left over from the previous link would otherwise be read as the start of the first
    // reply on this one.
    in_.clear();
    return cred.pid;
  }

  /// Waits for the link to end (the engine's image went away).
  bool LinkDrops() {
    // Whatever the engine still sends is read and thrown away until recv reports the end of the
    // stream or an error. The 15 seconds apply to each wait, not to the whole call, and a timeout
    // leaves fd_ open.
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 15000) != 1) return false;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd_);
    // Marks that there is no link, so the destructor doesn't close a descriptor number that may
    // have been reused.
    fd_ = -1;
    return true;
  }

  // Sends one request as a line of JSON and reads lines until one carries the same id; lines with
  // other ids are dropped. Failures come back as the strings "<timeout>" and "<closed>", which
  // equal neither the true nor the "" that Configure expects.
  json Call(const std::string& method, const std::string& data) {
    // The counter runs on across links, so ids don't repeat within one engine: initKorvo1 and
    // setupConfig2 at the first start, initKorvo3 after a restart.
    const std::string id = method + std::to_string(++seq_);
    // dump() escapes line breaks inside strings, so the one added here is the only one and ends
    // the message. The send uses MSG_NOSIGNAL, so a link that is gone gives an error instead of a
    // SIGPIPE that would end the test program.
    const std::string line = json{{"id", id}, {"method", method}, {"data", data}}.dump() + "\n";
    ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    for (;;) {
      // One recv may bring part of a line or several lines. The socket is read only while in_
      // holds no complete line, so buffered lines are used up first.
      auto nl = in_.find('\n');
      while (nl == std::string::npos) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 15000) != 1) return "<timeout>";
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return "<closed>";
        in_.append(buf, static_cast<std::size_t>(n));
        nl = in_.find('\n');
      }
      // With exceptions turned off, text that isn't JSON parses to a discarded value, which is not
      // an object, and so the line is skipped.
      auto j = json::parse(in_.substr(0, nl), nullptr, false);
      // Removes just this line and its line break; what follows stays for the next round or the
      // next Call.
      in_.erase(0, nl + 1);
      if (j.is_object() && j.value("id", "") == id) return j["data"];
    }
  }

  /// What the app does after every (re)start: home, then the configuration.
  bool Configure(std::uint16_t port, json extra = json::object()) {
    // The secret here is the bearer token that Rest sends, so the two must change together.
    json cfg{{"external-controller", "127.0.0.1:" + std::to_string(port)}, {"secret", "s"}, {"rules", {"MATCH,DIRECT"}}};
    // Replaces or adds whole top-level keys; nested objects are not merged.
    cfg.update(extra);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the engine is told to set up.
    std::ofstream(home_ + "/config.json") << cfg.dump();
    // The setup is sent only after the first call returned true, and it succeeds only with an
    // empty string. The data field is itself JSON text, so the arguments are encoded twice.
    return Call("initKorvo", json{{"home-dir", home_}, {"version", 14}}.dump()) == true &&
           Call("setupConfig", R"({"test-url":"","selected-map":{}})") == "";
  }

  pid_t pid() const { return pid_; }
  /// What the engine printed so far.
  std::string Log() const { return FileBytes(dir_.path + "/engine.log"); }
  const std::string& exe() const { return exe_; }
  const std::string& dir() const { return dir_.path; }

 private:
  zentra::testing::TempDir dir_;
  // in_ holds received bytes that Call hasn't used yet.
  std::string exe_, home_, socket_, in_;
  // An fd_ of -1 means no link is open: before Accept and after LinkDrops.
  int listen_fd_ = -1, fd_ = -1, seq_ = 0;
  pid_t pid_ = -1;
};

// curl's body of one request to the controller, or "" when none came.
std::string Rest(std::uint16_t port, const std::string& method, const std::string& path) {
  // The URL is in single quotes, so a query such as ?force=true passes through the shell
  // unchanged; a path must not contain a single quote itself.
  return zentra::testing::Curl("-X " + method + " -H 'Authorization: Bearer s' 'http://127.0.0.1:" +
                               std::to_string(port) + path + "'")
      .output;
}

// The first body a GET of `path` gets once the controller answers; "" when
// it never did.
std::string RestWhenUp(std::uint16_t port, const std::string& path) {
  // Keeps the result of the last try. The outcome of the wait can be ignored, as an empty body
  // already says that nothing came.
  std::string body;
  (void)zentra::testing::WaitUntil(
      [&] {
        // Any body ends the wait, an error message included, so a test that needs a certain answer
        // has to compare the text.
        body = Rest(port, "GET", path);
        return !body.empty();
      },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(50));
  return body;
}

TEST(EngineRestart, RestartReplacesTheImageInPlace) {
  CopiedEngine engine;
  ASSERT_EQ(engine.Accept(), engine.pid());
  const auto port = zentra::testing::FreePort();
  ASSERT_TRUE(engine.Configure(port));
  ASSERT_NE(RestWhenUp(port, "/version"), "");
  // Rest returns once curl has finished, so this also shows that the reply gets out before the old
  // image goes.
  EXPECT_EQ(Rest(port, "POST", "/restart"), "{\"status\":\"ok\"}\n");
  ASSERT_TRUE(engine.LinkDrops());
  EXPECT_EQ(engine.Accept(), engine.pid());
  // The new image is configured from the start again, on the same port, so it has to be able to
  // bind the address its predecessor used.
  ASSERT_TRUE(engine.Configure(port));
  EXPECT_EQ(RestWhenUp(port, "/version"), "{\"zentra\":true,\"version\":\"1.10.0\"}\n");
}

// A configuration that re-creates the controller still gets its answer.
TEST(EngineRestart, PutConfigsAnswersBeforeTheControllerMoves) {
  CopiedEngine engine;
  ASSERT_EQ(engine.Accept(), engine.pid());
  const auto port = zentra::testing::FreePort();
  ASSERT_TRUE(engine.Configure(port));
  ASSERT_NE(RestWhenUp(port, "/version"), "");
  const auto moved = zentra::testing::FreePort();
  // The payload is YAML inside a JSON string. dump() turns its line breaks into escapes and the
  // text has no single quote, so it fits into the quoted shell argument below.
  const json body{{"payload", "external-controller: 127.0.0.1:" + std::to_string(moved) + "\nsecret: s\n"}};
  // Only the status code is printed. curl reports 000 when the connection ends without a response,
  // so 204 shows that the answer arrived although its controller was being replaced.
  const auto put = zentra::testing::Curl("-o /dev/null -w '%{http_code}' -X PUT -H 'Authorization: Bearer s' "
                                         "--data-binary '" + body.dump() + "' 'http://127.0.0.1:" +
                                         std::to_string(port) + "/configs'");
  EXPECT_EQ(put.output, "204");
  EXPECT_EQ(RestWhenUp(moved, "/version"), "{\"zentra\":true,\"version\":\"1.10.0\"}\n");
}

TEST(EngineController, CorsEchoesAnAllowedOrigin) {
  CopiedEngine engine;
  ASSERT_EQ(engine.Accept(), engine.pid());
  const auto port = zentra::testing::FreePort();
  ASSERT_TRUE(engine.Configure(
      port, {{"external-controller-cors", {{"allow-origins", {"http://good.example", "https://*.dash.example"}}}}}));
  ASSERT_NE(RestWhenUp(port, "/version"), "");
  const std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/version'";
  // An exact match, the same host in other letter case, a wildcard match and an origin that isn't
  // listed. The second one is echoed in the client's spelling, not in that of the configuration.
  const struct {
    const char* origin;
    const char* echoed;  // null: none
  } cases[] = {{"http://good.example", "http://good.example"},
               {"http://GOOD.example", "http://GOOD.example"},
               {"https://a.dash.example", "https://a.dash.example"},
               {"http://evil.example", nullptr}};
  for (const auto& c : cases) {
    // The preflight goes out without the secret, as browsers send it, and must still get the
    // header; the plain GET carries the secret. That makes eight requests for the four origins.
    for (const bool preflight : {true, false}) {
      const std::string args = std::string("-i -H 'Origin: ") + c.origin + "' " +
                               (preflight ? "-X OPTIONS -H 'Access-Control-Request-Method: GET' "
                                          : "-H 'Authorization: Bearer s' ") + url;
      const auto head = zentra::testing::Curl(args).output;
      const std::string line = std::string("Access-Control-Allow-Origin: ") + (c.echoed ? c.echoed : "");
      if (c.echoed) {
        // The line break is part of the search, so a longer value that merely starts with the
        // origin doesn't pass.
        EXPECT_NE(head.find(line + "\r\n"), std::string::npos) << c.origin << " " << preflight << "\n" << head;
      } else {
        // Looks for the bare header name, so a refused origin fails the test with any value, "*"
        // included.
        EXPECT_EQ(head.find("Access-Control-Allow-Origin"), std::string::npos) << c.origin << "\n" << head;
      }
    }
  }
}

// A copied engine that takes its self-updates from `release`, configured
// with `extra` and its controller answering on `port`; none when it did not
// come up.
std::unique_ptr<CopiedEngine> EngineUpdatingFrom(const zentra::component::updater::testing::FilesServer& release,
                                                 std::uint16_t& port, json extra = json::object()) {
  ::setenv(zentra::component::updater::kReleaseURLSetting, release.Base().c_str(), 1);
  ::setenv(zentra::component::updater::kReleaseFingerprintSetting, release.Fingerprint().c_str(), 1);
  // The constructor forks, and the child takes a copy of the environment at that moment. The
  // settings must be in place before this line, and removing them afterwards keeps them from
  // engines started later in the same program.
  auto engine = std::make_unique<CopiedEngine>();
  ::unsetenv(zentra::component::updater::kReleaseURLSetting);
  ::unsetenv(zentra::component::updater::kReleaseFingerprintSetting);
  port = zentra::testing::FreePort();
  // The order matters: Configure talks over the link that Accept opens, and the controller answers
  // only once it is configured. The first failure skips the rest, and returning null destroys the
  // engine, which kills it.
  if (engine->Accept() != engine->pid() || !engine->Configure(port, std::move(extra)) ||
      RestWhenUp(port, "/version").empty())
    return nullptr;
  return engine;
}

TEST(EngineRestart, UpgradeInstallsTheNewFileAndRestartsFromIt) {
  // Declared before the engine and so destroyed after it, which keeps the server there for as long
  // as the engine may download from it.
  zentra::component::updater::testing::FilesServer release;
  ASSERT_TRUE(release.Ready());
  std::uint16_t port = 0;
  auto started = EngineUpdatingFrom(release, port);
  ASSERT_TRUE(started) << "the engine did not come up";
  CopiedEngine& engine = *started;

  const std::string folder = "/Ternwick/halvex/releases/latest/download/";
  const std::string base = zentra::component::updater::CoreBaseName();
  const std::string old_bytes = FileBytes(engine.exe());
  // Trailing bytes after an ELF image do not change how it runs.
  const std::string new_bytes = old_bytes + "\nnew build\n";
  // The same version that the running engine reports, so a plain upgrade has nothing to do and
  // only a forced one goes on.
  release.Put(folder + "version.txt", "1.10.0\n");
  // The name stored in the package is the base name, which is the name the replacing step looks
  // for; the next test stores another one.
  release.Put(folder + base + "-1.10.0.gz", zentra::component::updater::testing::Gzip(new_bytes, base));
  // Already the latest: nothing happens without the exact force.
  for (const char* query : {"", "?force=TRUE"}) {
    const auto body = Rest(port, "POST", std::string("/upgrade") + query);
    EXPECT_EQ(body, "{\"message\":\"update error: already using latest version 1.10.0\"}\n") << query;
  }
  EXPECT_FALSE(fs::exists(engine.dir() + "/zentra-update"));
  EXPECT_EQ(Rest(port, "POST", "/upgrade?force=true"), "{\"status\":\"ok\"}\n");
  ASSERT_TRUE(engine.LinkDrops());
  EXPECT_EQ(engine.Accept(), engine.pid());
  // The engine's own path now holds the new file, and the old one was kept in the backup folder.
  // Reading both after the second Accept means that the new image is already running.
  EXPECT_EQ(FileBytes(engine.exe()), new_bytes);
  EXPECT_EQ(FileBytes(engine.dir() + "/zentra-backup/QuarnCore"), old_bytes);
  EXPECT_FALSE(fs::exists(engine.dir() + "/zentra-update"));
  ASSERT_TRUE(engine.Configure(port));
  EXPECT_NE(RestWhenUp(port, "/version"), "");
}

// A package that stores another name unpacks under it: the backup is made,
// the replacement finds no source and fails, the engine file stays as it was
// and runs on, and the update folder is gone.
TEST(EngineRestart, UpgradeOfAPackageWithAnotherStoredNameFailsAtReplacing) {
  zentra::component::updater::testing::FilesServer release;
  ASSERT_TRUE(release.Ready());
  std::uint16_t port = 0;
  auto started = EngineUpdatingFrom(release, port, {{"log-level", "info"}});
  ASSERT_TRUE(started) << "the engine did not come up";
  CopiedEngine& engine = *started;

  const std::string folder = "/Ternwick/halvex/releases/latest/download/";
  const std::string base = zentra::component::updater::CoreBaseName();
  const std::string old_bytes = FileBytes(engine.exe());
  // Differs from the running 1.10.0, so the upgrade proceeds without force.
  release.Put(folder + "version.txt", "1.11.0\n");
  release.Put(folder + base + "-1.11.0.gz",
              zentra::component::updater::testing::Gzip(old_bytes + "\nnew build\n", "build/QuarnCore-new"));
  // The replacement looks for the base name in the update folder, while the package unpacks as
  // QuarnCore-new, so this path doesn't exist.
  const std::string source = engine.dir() + "/zentra-update/" + base;
  const std::string error = "replacing: os.Open(" + source + "): open " + source + ": no such file or directory";
  // Built with dump() so that the message is escaped as JSON; the controller's body also ends in a
  // line break.
  const std::string reply = json{{"message", error}}.dump() + "\n";
  EXPECT_EQ(Rest(port, "POST", "/upgrade"), reply);
  EXPECT_NE(engine.Log().find("updater: failed: " + error), std::string::npos) << engine.Log();
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
  // executables.
  EXPECT_TRUE(FileBytes(engine.exe()) == old_bytes) << "the engine file changed";
  EXPECT_TRUE(FileBytes(engine.dir() + "/zentra-backup/QuarnCore") == old_bytes) << "no backup";
  EXPECT_FALSE(fs::exists(engine.dir() + "/zentra-update"));
  // Answered without another Accept or Configure, so this is still the image that was configured
  // at the start.
  EXPECT_NE(Rest(port, "GET", "/version"), "") << "the engine runs on";
}

// A test CA and a server certificate for 127.0.0.1 signed by it, in `dir`:
// ca.pem, server.pem, server.key. False when openssl failed.
bool MakeTestCA(const std::string& dir) {
  // The quotes let the folder's path contain spaces, but not a single quote.
  const std::string d = "'" + dir + "'";
  // The steps are joined by && so the first failure stops the script. The keys are left
  // unencrypted, so no passphrase is asked for when they are loaded. The address goes into
  // subjectAltName because clients check an IP address there, and it is given at signing through
  // ext.cnf, since the request carries no extensions.
  const std::string script =
      "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=test-ca -keyout ca.key -out ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr && "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
      "-out server.pem";
  // The subshell lets one redirection silence every step, and its status is 0 only if all of them
  // succeeded.
  return zentra::testing::RunShell("(" + script + ") >/dev/null 2>&1").status == 0;
}

// A DNS query for `name` A in the RFC 8484 GET form (base64url, no padding).
std::string DohQuery(const std::string& name) {
  // The length is given because the literal begins with a NUL; without it the string would come
  // out empty.
  std::string q("\x00\x00\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  // Writes each label after its length. For "doh.test", at 0 finds the dot at 3 and adds 3 and
  // "doh"; at 4 finds none, so dot becomes 8 and 4 and "test" are added; at 9 ends the loop. The
  // name must not be empty or end in a dot, which would add an empty label, and a label may have
  // at most 63 bytes.
  for (std::size_t at = 0; at <= name.size();) {
    const auto dot = std::min(name.find('.', at), name.size());
    q += static_cast<char>(dot - at);
    q += name.substr(at, dot - at);
    at = dot + 1;
  }
  // The first NUL is the empty root label that ends the name; the type and class follow. Again the
  // length keeps the NULs in the string.
  q += std::string("\x00\x00\x01\x00\x01", 5);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : q) {
    // Older bits shift out at the top of the unsigned accumulator, which does no harm: only the
    // low `bits` bits are still pending, and the mask takes six of them at a time. Three bytes
    // leave 2, 4 and then 0 bits over and give four characters.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The last 2 or 4 bits are filled up with zeros on the right, and no "=" follows. The query for
  // "doh.test" has 26 bytes, or 208 bits: 34 full characters and one for the remaining 4 bits.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// The TLS controller speaks HTTP/2 to a client that offers "h2" (curl and
// nghttp), with the secret and the DoH path as over HTTP/1.1, which a client
// that asks for it still gets.
TEST(EngineController, TlsControllerServesHttp2AndHttp1) {
  // A missing tool fails the test instead of skipping it.
  ASSERT_EQ(std::system("command -v nghttp >/dev/null 2>&1 && command -v dnsmasq >/dev/null 2>&1"), 0)
      << "nghttp2-client and dnsmasq are installed by scripts/install-deps.sh";
  int dns = 0;
  const auto dnsmasq = DnsmasqFor(dns, "doh.test", "10.9.8.7");
  ASSERT_TRUE(dnsmasq->Ready());
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  fs::create_directories(home);
  ASSERT_TRUE(MakeTestCA(home));
  json config{{"external-controller-tls", "127.0.0.1:" + std::to_string(zentra::testing::FreeTcpUdpPort())},
              {"secret", "s"},
              {"external-doh-server", "/dns-query"},
              {"tls", {{"certificate", home + "/server.pem"}, {"private-key", home + "/server.key"}}},
              {"dns", {{"enable", true}, {"nameserver", {"127.0.0.1:" + std::to_string(dns)}}}},
              {"rules", {"MATCH,DIRECT"}}};
  ASSERT_NE(StartConfigured(engine, config, {.listen = false}), 0) << engine.Stdout();
  const std::string base = "https://" + config["external-controller-tls"].get<std::string>();
  // curl checks the certificate against the test CA, so each request also verifies the chain and
  // the address 127.0.0.1.
  const std::string ca = "--cacert '" + home + "/ca.pem' ";
  const std::string auth = "-H 'Authorization: Bearer s' ";
  const std::string version = "{\"zentra\":true,\"version\":\"1.10.0\"}\n";
  ASSERT_TRUE(zentra::testing::WaitUntil(
      [&] { return zentra::testing::Curl(ca + auth + base + "/version").output == version; },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(50)))
      << engine.Stdout();

  // curl, in each protocol: the version and what it was served in.
  for (const auto& [flag, proto] : {std::pair<std::string, std::string>{"--http2", "2"}, {"--http1.1", "1.1"}}) {
    // The body ends in a line break and -w adds another before its own text, so the output is the
    // version, an empty line and, for instance, "2 200".
    const auto got = zentra::testing::Curl(flag + " " + ca + auth + "-w '\\n%{http_version} %{http_code}' " + base +
                                           "/version");
    EXPECT_EQ(got.output, version + "\n" + proto + " 200") << flag;
    EXPECT_EQ(zentra::testing::Curl(flag + " " + ca + "-o /dev/null -w '%{http_code}' " + base + "/version").output,
              "401")
        << flag << ": the secret holds";
    // One file for each protocol, answer2 and answer1.1, so the second round can't pass on the
    // answer of the first.
    const std::string answer = home + "/answer" + proto;
    // Sent without the secret: the DoH path answers 200 where /version has just answered 401.
    const auto doh = zentra::testing::Curl(flag + " " + ca + "-o '" + answer +
                                           "' -w '%{http_version} %{http_code} %{content_type}' '" + base +
                                           "/dns-query?dns=" + DohQuery("doh.test") + "'");
    EXPECT_EQ(doh.output, proto + " 200 application/dns-message") << flag;
    EXPECT_NE(FileBytes(answer).find(std::string("\x0a\x09\x08\x07", 4)), std::string::npos) << flag;
  }
  // nghttp speaks HTTP/2 only.
  const auto ng = zentra::testing::RunShell("timeout 10 nghttp -v -H 'authorization: Bearer s' " + base +
                                            "/version 2>&1");
  // timeout exits with 124 when it has to stop nghttp, so a hanging connection fails here.
  EXPECT_EQ(ng.status, 0) << ng.output;
  EXPECT_NE(ng.output.find(":status: 200"), std::string::npos) << ng.output;
  EXPECT_NE(ng.output.find(version), std::string::npos) << ng.output;
  // As with curl, the DoH request carries no secret. The verbose output holds the headers and the
  // raw body together, so one string serves all three checks.
  const auto ng_doh = zentra::testing::RunShell("timeout 10 nghttp -v '" + base + "/dns-query?dns=" +
                                                DohQuery("doh.test") + "' 2>&1");
  EXPECT_NE(ng_doh.output.find(":status: 200"), std::string::npos) << ng_doh.output;
  EXPECT_NE(ng_doh.output.find("content-type: application/dns-message"), std::string::npos) << ng_doh.output;
  EXPECT_NE(ng_doh.output.find(std::string("\x0a\x09\x08\x07", 4)), std::string::npos) << ng_doh.output;
}

// A configuration whose controller address is the one already serving still
// closes and reopens it: the start is logged again and the controller
// answers afterwards.
TEST(EngineController, PutConfigsWithTheSameAddressReopensTheController) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  json config{{"external-controller", "127.0.0.1:" + std::to_string(zentra::testing::FreeTcpUdpPort())},
              {"secret", "s"},
              {"rules", {"MATCH,DIRECT"}}};
  ASSERT_NE(StartConfigured(engine, config, {.listen = false}), 0) << engine.Stdout();
  const std::string address = config["external-controller"];
  const std::string line = "RESTful API listening at: " + address;
  // Reads the whole output afresh on each call and counts how often the controller has reported
  // this address.
  auto starts = [&] {
    const std::string log = engine.Stdout();
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const std::string version = "{\"zentra\":true,\"version\":\"1.10.0\"}\n";
  const std::string get = "-H 'Authorization: Bearer s' http://" + address + "/version";
  ASSERT_TRUE(zentra::testing::WaitUntil([&] { return zentra::testing::Curl(get).output == version; },
                                         zentra::testing::kWaitTimeout, std::chrono::milliseconds(50)));
  // Counted only after the controller has answered, so the line of the first start is already in
  // and can't be mistaken for the reopening.
  const int before = starts();
  ASSERT_GE(before, 1) << engine.Stdout();
  const json body{{"payload", "external-controller: " + address + "\nsecret: s\n"}};
  const auto put = zentra::testing::Curl("-o /dev/null -w '%{http_code}' -X PUT -H 'Authorization: Bearer s' "
                                         "--data-binary '" + body.dump() + "' http://" + address + "/configs");
  EXPECT_EQ(put.output, "204");
  // An answer from the controller alone would prove nothing, as the old listener has the same
  // address; the additional log line is what shows the reopening.
  EXPECT_TRUE(zentra::testing::WaitUntil([&] { return starts() == before + 1; }, zentra::testing::kWaitTimeout,
                                         std::chrono::milliseconds(20)))
      << engine.Stdout();
  // Polled rather than asked once, since the address may refuse connections for a moment while the
  // controller is being reopened.
  EXPECT_TRUE(zentra::testing::WaitUntil([&] { return zentra::testing::Curl(get).output == version; },
                                         zentra::testing::kWaitTimeout, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace core::testing
