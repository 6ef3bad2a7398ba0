// A stand-in engine for the link's tests. It dials the socket path it is
// given and answers a few actions in the ways a misbehaving engine might:
//   getIsInit, initKorvo, startListener  true (startListener twice: true, then false)
//   getTraffic        a garbage line, a line of an unknown method, then {"up":5,"down":7}
//   getTotalTraffic   {"up":1,"down":2} after 500 ms, so later replies overtake it
//   deleteFile        the action line it received, as text
//   setupConfig       "set up with <data>"; none when the data holds the text "unanswered"
//   getProxies        a fixed proxy map
//   startLog          true, then a log event
//   getExternalProvider  "" (not known)
//   resetTraffic      pushes log, delay, unknown and loaded events
//   closeConnections  closes the link and exits
//   anything else     no reply
// Environment: FAKE_ENGINE_MODE = "exit" (exit 3 before dialling), "silent"
// (never dial), "noterm" (ignore SIGTERM); FAKE_ENGINE_STDERR = text written
// to standard error at start.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

int fd = -1;
std::mutex writeMu;
// FAKE_ENGINE_MODE "validates": profile checks are answered (as valid).
bool validates = false;

void writeLine(const std::string& line) {
  std::lock_guard lock(writeMu);
  std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void reply(const nlohmann::json& action, const nlohmann::json& data) {
  writeLine(nlohmann::json{{"id", action["id"]}, {"method", action["method"]}, {"data", data}, {"code", 0}}.dump());
}

void event(const std::string& type, const nlohmann::json& data) {
  writeLine(nlohmann::json{{"id", ""}, {"method", "message"}, {"data", {{"type", type}, {"data", data}}}}.dump());
}

bool badBytes = false;  // FAKE_ENGINE_MODE=badbytes: validateConfig answers in bytes that are not UTF-8

void handle(const std::string& line) {
  const auto action = nlohmann::json::parse(line, nullptr, false);
  if (!action.is_object()) std::exit(2);
  const std::string method = action.value("method", "");
  if (method == "getIsInit" || method == "initKorvo") {
    reply(action, true);
  } else if (method == "startListener") {
    reply(action, true);
    reply(action, false);
  } else if (method == "getTraffic") {
    writeLine("this is not json");
    writeLine(R"({"id":"x","method":"noSuchMethod","data":null})");
    reply(action, R"({"up":5,"down":7})");
  } else if (method == "getTotalTraffic") {
    std::thread([action] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      reply(action, R"({"up":1,"down":2})");
    }).detach();
  } else if (method == "startLog") {
    reply(action, true);
    event("log", {{"LogLevel", "info"}, {"Payload", "log stream on"}});
  } else if (method == "setupConfig") {
    const auto& data = action["data"];
    const std::string text = data.is_string() ? data.get<std::string>() : data.dump();
    if (text.find("\"unanswered\"") == std::string::npos) reply(action, "set up with " + text);
  } else if (method == "validateConfig" && validates) {
    reply(action, "");
  } else if (method == "getExternalProvider") {
    reply(action, "");
  } else if (method == "validateConfig" && badBytes) {
    // A parse error quoting a name in bytes that are not UTF-8, as a profile may hold.
    writeLine(R"({"id":")" + action["id"].get<std::string>() + R"(","method":"validateConfig","data":"bad name n)" +
              std::string("\xFF\xFE") + R"(","code":0})");
  } else if (method == "deleteFile") {
    reply(action, line);
  } else if (method == "getProxies") {
    reply(action, nlohmann::json::parse(R"({
      "GLOBAL": {"name": "GLOBAL", "type": "Selector", "all": ["direct-node", "Auto", "Proxy", "ghost"], "now": "Proxy"},
      "Proxy": {"name": "Proxy", "type": "Selector", "all": ["direct-node", "missing", "Auto"], "now": "direct-node"},
      "Auto": {"name": "Auto", "type": "URLTest", "all": ["direct-node"], "now": "direct-node"},
      "direct-node": {"name": "direct-node", "type": "Direct"}
    })"));
  } else if (method == "resetTraffic") {
    event("log", {{"LogLevel", "error"}, {"Payload", "dial failed: context deadline exceeded"}});
    event("log", {{"LogLevel", "error"}, {"Payload", "connect to 8.8.4.4 refused"}});
    event("delay", {{"name", "direct-node"}, {"url", "http://127.0.0.1/t"}, {"value", 42}});
    event("nosuchtype", nullptr);
    event("loaded", "provider-a");
  } else if (method == "closeConnections") {
    ::close(fd);
    std::exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const char* mode = std::getenv("FAKE_ENGINE_MODE");
  const std::string m = mode ? mode : "";
  if (const char* err = std::getenv("FAKE_ENGINE_STDERR")) {
    std::fputs(err, stderr);
    std::fflush(stderr);
  }
  std::fputs("standard output is not for the log\n", stdout);
  std::fflush(stdout);
  if (m == "exit") return 3;
  badBytes = m == "badbytes";
  validates = m == "validates";
  if (m == "noterm") signal(SIGTERM, SIG_IGN);
  if (m == "silent") {
    for (;;) pause();
  }
  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      handle(buf.substr(0, pos));
      buf.erase(0, pos + 1);
    }
  }
  if (m == "noterm") {
    for (;;) pause();
  }
  return 0;
}
