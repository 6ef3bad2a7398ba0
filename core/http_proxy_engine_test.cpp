// The HTTP proxy as browsers, curl and upload tools use it, through the
// engine's HTTP port and its mixed port: destinations that answer before the
// body has come or with interim answers, clients that send and read at once,
// pipeline, close or reset at any point. After each exchange the engine's
// connection list is empty and its descriptors are back where they were.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/engine_process_test.h"
#include "testing/peer.h"
#include "testing/shell.h"
#include "testing/wait_until.h"

// The test programs are built as one unit with the other engine tests: the
// names of this file stay in a namespace of their own.
namespace core::testing::http_proxy {
namespace {

using nlohmann::json;
using zentra::testing::WaitUntil;

constexpr std::size_t kMiB = 1 << 20;

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // A bound for a peer that never answers, not a time anything is expected in.
  const timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes `fd` with a reset, as a browser or curl drops a kept connection.
void Reset(int fd) {
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Reads HTTP/1.1 messages off a socket, keeping what came past the last one.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  // A head up to its empty line; empty at the end of the stream.
  std::string Head() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return "";
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }
  // `n` bytes, or fewer at the end of the stream.
  std::string Take(std::size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  std::string Line() {
    std::size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos)
      if (!Fill()) return "";
    std::string line = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return line;
  }
  std::string Rest() {
    while (Fill()) {
    }
    return std::exchange(buf_, {});
  }
  // A body as `head` frames it: chunked, a length, or up to the end.
  std::string Body(const std::string& head) {
    if (Field(head, "Transfer-Encoding") == "chunked") {
      std::string body;
      for (;;) {
        const std::size_t size = std::strtoul(Line().c_str(), nullptr, 16);
        if (size == 0) break;
        body += Take(size);
        Line();
      }
      while (!Line().empty()) {
      }
      return body;
    }
    const std::string length = Field(head, "Content-Length");
    if (!length.empty()) return Take(std::stoul(length));
    return Rest();
  }
  // The value of the first `name` line of `head`, empty without one.
  static std::string Field(const std::string& head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      const auto colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      if (strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return "";
  }
  static int Code(const std::string& head) { return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0; }

 private:
  bool Fill() {
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// What a destination got and answered; the test compares it between the
// straight and the proxied run.
struct Seen {
  std::mutex mu;
  std::string body_digest;  // of the last request body it read whole
  void Set(std::string d) {
    std::lock_guard lock(mu);
    body_digest = std::move(d);
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return body_digest;
  }
};

// The destination: a kept connection serves one request after another; the
// path picks the behaviour.
//   /read-all      reads the body, answers 200 with its digest
//   /answer-first  answers 200 with a body of the size the query names,
//                  then reads the request's body
//   /continue      answers "100 Continue" to "Expect: 100-continue", reads
//                  the body, answers 201 with its digest
//   /hints         answers "103 Early Hints", then 200 "hinted"
//   /early-413     answers 413 at once, reads the body to its end, closes
//   /close-early   closes after the head
//   /both-framing  answers with both a length of 3 and a chunked body
class Destination {
 public:
  Seen seen;
  int port() const { return server_.port(); }

 private:
  // After `seen`: its connections end before what they write to goes.
  TcpServer server_{[this](int c) { Serve(c); }};
  void Serve(int c) {
    // A bound for a proxy that never sends or takes, not an expected time.
    const timeval tv{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Wire wire(c);
    for (;;) {
      const std::string head = wire.Head();
      if (head.empty()) return;
      const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
      const std::string path = target.substr(0, target.find('?'));
      const std::string length = Wire::Field(head, "Content-Length");
      const std::size_t n = length.empty() ? 0 : std::stoul(length);
      if (path == "/read-all") {
        const std::string d = Digest(wire.Take(n));
        seen.Set(d);
        SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(d.size()) + "\r\n\r\n" + d);
      } else if (path == "/answer-first") {
        const std::size_t size = std::stoul(target.substr(target.find('=') + 1));
        SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + BigBody(size));
        const std::string body = wire.Take(n);
        if (body.size() < n) return;
        seen.Set(Digest(body));
      } else if (path == "/continue") {
        if (Wire::Field(head, "Expect") == "100-continue") SendAll(c, "HTTP/1.1 100 Continue\r\n\r\n");
        const std::string d = Digest(wire.Take(n));
        seen.Set(d);
        SendAll(c, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(d.size()) + "\r\n\r\n" + d);
      } else if (path == "/hints") {
        SendAll(c, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n");
        seen.Set(Digest(wire.Take(n)));
        SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhinted");
      } else if (path == "/early-413") {
        SendAll(c, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!");
        seen.Set(Digest(wire.Take(n)));
        return;
      } else if (path == "/both-framing") {
        SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
      } else {
        return;  // "/close-early"
      }
    }
  }
};

// How a client behaves on one exchange.
enum class Client {
  kSendAndRead,   // sends head and body while it reads the answer
  kExpect,        // sends "Expect: 100-continue", the body after the 100
  kPipeline,      // two requests in one write, then both answers
  kResetIdle,     // a kept exchange, then a reset
  kResetRequest,  // the head and part of the body, then a reset
  kResetAnswer,   // the request, 1 MiB of the answer, then a reset
  kFinRequest,    // the head and part of the body, then the end of its stream
  kFinAnswer,     // the request, 1 MiB of the answer, then the end of its stream
};

// Runs one exchange against 127.0.0.1:`port`, straight (`via` 0) or through
// the proxy at `via`; what the client got: each answer's code (interim ones
// too) and the final body's digest, or "-" when the client left early.
std::string Exchange(int port, int via, Client how, const std::string& target, std::size_t body_size,
                     std::string* last_head = nullptr) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string method = body_size > 0 ? "POST" : "GET";
  const std::string line = method + " " + (via ? "http://" + host : "") + target + " HTTP/1.1\r\nHost: " + host +
                           "\r\nProxy-Connection: keep-alive\r\n";
  std::string head = line;
  if (body_size > 0) head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  if (how == Client::kExpect) head += "Expect: 100-continue\r\n";
  head += "\r\n";
  const std::string body = body_size > 0 ? BigBody(body_size) : "";
  const int fd = Connect(via ? via : port);
  if (fd < 0) return "no connection";
  Wire wire(fd);
  std::string got;
  auto read_answer = [&] {
    for (;;) {
      const std::string h = wire.Head();
      if (h.empty()) return got += "end", false;
      got += std::to_string(Wire::Code(h)) + " ";
      if (last_head) *last_head = h;
      if (Wire::Code(h) / 100 == 1) continue;
      got += Digest(wire.Body(h)) + "; ";
      return true;
    }
  };
  switch (how) {
    case Client::kSendAndRead:
    case Client::kResetIdle: {
      std::thread writer([&] { SendAll(fd, head + body); });
      read_answer();
      writer.join();
      if (how == Client::kResetIdle) return Reset(fd), got;
      break;
    }
    case Client::kExpect: {
      SendAll(fd, head);
      const std::string h = wire.Head();
      got += std::to_string(Wire::Code(h)) + " ";
      if (Wire::Code(h) == 100) {
        SendAll(fd, body);
        read_answer();
      } else {
        got += Digest(wire.Body(h));
      }
      break;
    }
    case Client::kPipeline:
      SendAll(fd, head + body + head + body);
      read_answer() && read_answer();
      break;
    case Client::kResetRequest:
    case Client::kFinRequest:
      // A part that the sockets' buffers take whatever the far side does.
      SendAll(fd, head + body.substr(0, std::min<std::size_t>(body.size() / 2, 256 << 10)));
      if (how == Client::kResetRequest) return Reset(fd), "-";
      shutdown(fd, SHUT_WR);
      wire.Rest();
      break;
    case Client::kResetAnswer:
    case Client::kFinAnswer:
      SendAll(fd, head + body);
      wire.Head();
      wire.Take(kMiB);
      if (how == Client::kResetAnswer) return Reset(fd), "-";
      shutdown(fd, SHUT_WR);
      wire.Rest();
      got = "-";
      break;
  }
  close(fd);
  return got;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

// The engine with its HTTP port and its mixed port.
struct ProxyEngine {
  EngineProcess engine;
  json config{{"mode", "direct"},
              {"log-level", "warning"},
              {"port", FreeTcpUdpPort()},
              {"hosts", {{"page.test", "127.0.0.1"}}}};
  int mixed = 0;
  ProxyEngine() { mixed = StartConfigured(engine, config); }
  int http() const { return config["port"]; }
  std::size_t Connections() {
    const auto reply = engine.Call("getConnections");
    if (!reply.is_string()) return ~std::size_t{0};
    const auto j = json::parse(reply.get<std::string>(), nullptr, false);
    if (!j.is_object() || !j["connections"].is_array()) return 0;
    return j["connections"].size();
  }
  std::size_t Descriptors() { return OpenDescriptors(engine.pid()); }
  // Waits until no connection is listed and the descriptors are down to
  // `base`; what was left otherwise.
  std::string Settled(std::size_t base) {
    std::size_t listed = 0, open = 0;
    if (WaitUntil(
            [&] {
              listed = Connections();
              open = Descriptors();
              return listed == 0 && open <= base;
            },
                  std::chrono::seconds(30), std::chrono::milliseconds(50)))
      return "";
    return std::to_string(listed) + " connections listed, " + std::to_string(open) + " descriptors (" +
           std::to_string(base) + " before)";
  }
};

// Every destination behaviour with every client behaviour that meets it,
// through the HTTP port and the mixed port: the client gets what it gets
// straight from the destination, the destination gets the body whole, and
// nothing stays open in the engine after the client has gone.
TEST(HttpProxyEngine, DestinationAndClientBehavioursLeaveNothingBehind) {
  Destination dst;
  ProxyEngine proxy;
  ASSERT_NE(proxy.mixed, 0) << proxy.engine.Stdout();
  const std::size_t big = 16 * kMiB;
  const struct Row {
    std::string name;
    Client how;
    std::string target;
    std::size_t body;
    bool compare;  // the client gets what it gets straight
  } rows[] = {
      {"reads all, then answers", Client::kSendAndRead, "/read-all", big, true},
      {"answers at once, then reads", Client::kSendAndRead, "/answer-first?size=" + std::to_string(big), big, true},
      {"100 Continue, then 201", Client::kExpect, "/continue", 5 * kMiB, true},
      {"103 Early Hints, then 200", Client::kSendAndRead, "/hints", 0, true},
      {"103 Early Hints with a body", Client::kSendAndRead, "/hints", kMiB, true},
      {"413 at once, reading on", Client::kSendAndRead, "/early-413", big, true},
      {"both framing headers", Client::kSendAndRead, "/both-framing", 0, true},
      {"pipelined", Client::kPipeline, "/read-all", 1000, true},
      {"closes after the head", Client::kSendAndRead, "/close-early", kMiB, false},
      {"reset while idle", Client::kResetIdle, "/read-all", 1000, true},
      {"reset mid-request", Client::kResetRequest, "/read-all", big, false},
      {"reset mid-request, answered", Client::kResetRequest, "/answer-first?size=" + std::to_string(big), big, false},
      {"reset mid-answer", Client::kResetAnswer, "/answer-first?size=" + std::to_string(big), 0, false},
      {"end of stream mid-request", Client::kFinRequest, "/read-all", big, false},
      {"end of stream mid-answer", Client::kFinAnswer, "/answer-first?size=" + std::to_string(big), 0, false},
  };
  for (const auto& [port_name, port] : {std::pair<std::string, int>{"HTTP port", proxy.http()}, {"mixed port", proxy.mixed}}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(port_name + ": " + row.name);
      const std::size_t base = proxy.Descriptors();
      std::string straight;
      if (row.compare) {
        straight = Exchange(dst.port(), 0, row.how, row.target, row.body);
        dst.seen.Set("");
      }
      std::string head;
      const std::string proxied = Exchange(dst.port(), port, row.how, row.target, row.body, &head);
      if (row.compare) {
        EXPECT_EQ(proxied, straight);
      }
      if (row.compare && row.body > 0 && row.how != Client::kPipeline) {
        EXPECT_EQ(dst.seen.Get(), Digest(BigBody(row.body))) << "the destination did not get the body whole";
      }
      if (row.target == "/both-framing") {
        EXPECT_EQ(Wire::Field(head, "Content-Length"), "") << head;
        EXPECT_EQ(Wire::Field(head, "Transfer-Encoding"), "chunked") << head;
      }
      if (row.target == "/close-early") {
        EXPECT_EQ(proxied, "502 " + Digest("") + "; ") << proxied;
      }
      EXPECT_EQ(proxy.Settled(base), "") << proxy.engine.Stdout();
    }
  }
}

// The interim answers reach the client as the destination sent them.
TEST(HttpProxyEngine, InterimAnswersPassAsTheyCame) {
  Destination dst;
  ProxyEngine proxy;
  ASSERT_NE(proxy.mixed, 0) << proxy.engine.Stdout();
  const int fd = Connect(proxy.mixed);
  ASSERT_GE(fd, 0);
  const std::string host = "127.0.0.1:" + std::to_string(dst.port());
  SendAll(fd, "GET http://" + host + "/hints HTTP/1.1\r\nHost: " + host + "\r\nProxy-Connection: keep-alive\r\n\r\n");
  Wire wire(fd);
  EXPECT_EQ(wire.Head(), "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n");
  const std::string final_head = wire.Head();
  EXPECT_EQ(final_head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << final_head;
  EXPECT_EQ(wire.Body(final_head), "hinted");
  close(fd);
}

// nginx on a free loopback port serving `dir`/www, with WebDAV uploads
// under /dav/ and every answer marked not to be stored, its requests logged
// to `dir`/access.log.
std::unique_ptr<zentra::testing::Peer> Nginx(const std::string& dir, int& port) {
  std::filesystem::create_directories(dir + "/www/dav");
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  std::filesystem::permissions(dir + "/www/dav", std::filesystem::perms::all);
  return zentra::testing::PeerOnFreePort(port, [dir](int at) {
    std::ofstream(dir + "/nginx.conf")
        << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 2;\ndaemon off;\npid " << dir
        << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents {}\nhttp {\n  access_log " << dir
        << "/access.log;\n  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
        << "/proxy;\n  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir
        << "/uwsgi;\n  scgi_temp_path " << dir << "/scgi;\n  client_max_body_size 0;\n  server {\n    listen 127.0.0.1:"
        << at << ";\n    root " << dir << "/www;\n    add_header Cache-Control no-store;\n    location /dav/ {\n"
        << "      dav_methods PUT;\n    }\n  }\n}\n";
    return std::vector<std::string>{zentra::testing::FindProgram("nginx"), "-p", dir, "-c", dir + "/nginx.conf"};
  });
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Real clients: curl uploads 5 MiB through the mixed port with its own
// "Expect: 100-continue"; wrk keeps 100 connections alive through the HTTP
// port and resets them at its end; chromium loads a page of 50 resources
// through the mixed port, twice. After each, nothing stays open in the
// engine.
TEST(HttpProxyEngine, CurlWrkAndChromiumLeaveNothingBehind) {
  for (const char* program : {"nginx", "curl", "wrk", "chromium"})
    ASSERT_FALSE(zentra::testing::FindProgram(program).empty()) << program << " is installed by scripts/install-deps.sh";
  const std::string dir = TempDir("http-proxy");
  int web = 0;
  const auto nginx = Nginx(dir, web);
  ASSERT_TRUE(nginx->Ready()) << "nginx did not start";
  ProxyEngine proxy;
  ASSERT_NE(proxy.mixed, 0) << proxy.engine.Stdout();
  const std::string host = "127.0.0.1:" + std::to_string(web);

  {
    SCOPED_TRACE("curl -T 5 MiB");
    const std::size_t base = proxy.Descriptors();
    const std::string blob = BigBody(5 * kMiB);
    std::ofstream(dir + "/blob5m.bin", std::ios::binary) << blob;
    const auto put = zentra::testing::RunShell("curl -s -o /dev/null -w '%{http_code}' -m 60 -x http://127.0.0.1:" +
                                               std::to_string(proxy.mixed) + " -T " + dir + "/blob5m.bin http://" +
                                               host + "/dav/via 2>&1");
    EXPECT_EQ(put.status, 0) << put.output;
    EXPECT_EQ(put.output, "201");
    std::ifstream stored(dir + "/www/dav/via", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Digest(got), Digest(blob));
    EXPECT_EQ(proxy.Settled(base), "");
  }
  {
    SCOPED_TRACE("wrk keep-alive");
    std::ofstream(dir + "/www/index.html") << std::string(612, 'x');
    std::ofstream(dir + "/wrk.lua") << "wrk.path = \"http://" << host << "/index.html\"\n"
                                    << "wrk.headers[\"Proxy-Connection\"] = \"keep-alive\"\n"
                                    << "wrk.headers[\"Host\"] = \"" << host << "\"\n";
    const std::size_t base = proxy.Descriptors();
    const auto run = zentra::testing::RunShell("wrk -t2 -c100 -d3s -s " + dir + "/wrk.lua http://127.0.0.1:" +
                                               std::to_string(proxy.http()) + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("requests in"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Non-2xx"), std::string::npos) << run.output;
    EXPECT_EQ(proxy.Settled(base), "") << run.output;
  }
  {
    SCOPED_TRACE("chromium");
    std::string page = "<!doctype html><title>fifty</title>";
    std::filesystem::create_directories(dir + "/www/r");
    for (int i = 0; i < 50; ++i) {
      std::ofstream(dir + "/www/r/" + std::to_string(i) + ".js") << "document.title += '.';\n";
      page += "<script src=\"/r/" + std::to_string(i) + ".js\"></script>";
    }
    std::ofstream(dir + "/www/page.html") << page << "\n";
    // The page's name is known to the engine alone: chromium cannot resolve
    // any name itself, so the page comes through the proxy or not at all.
    const std::size_t base = proxy.Descriptors();
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("load " + std::to_string(run + 1));
      const std::string profile = dir + "/profile-" + std::to_string(run);
      const std::string load = zentra::testing::RunShell(
          "timeout 90 chromium --headless --disable-gpu --disable-quic --no-first-run "
          "--disable-background-networking --disable-component-update --disable-sync " +
          std::string(geteuid() == 0 ? "--no-sandbox " : "") + "--user-data-dir=" + profile +
          " --proxy-server=http://127.0.0.1:" + std::to_string(proxy.mixed) +
          " '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' --dump-dom http://page.test:" +
          std::to_string(web) + "/page.html 2>/dev/null").output;
      EXPECT_NE(load.find("<title>fifty" + std::string(50, '.') + "</title>"), std::string::npos) << load;
      EXPECT_EQ(proxy.Settled(base), "");
    }
    std::ifstream log(dir + "/access.log");
    const std::string access((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Count(access, "GET /r/"), 100u);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace core::testing::http_proxy
