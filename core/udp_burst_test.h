#pragma once
// What the engine tests of UDP through proxy nodes share: loopback sockets,
// a SOCKS5 UDP association through the mixed port, and a burst check: a
// server that answers each datagram with a burst of numbered answers, whose
// every answer must come back through the association unchanged and in
// order.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine_process_test.h"

namespace core::testing {

// A TCP connection to 127.0.0.1:`port`, or -1.
inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A UDP socket on `ip` (127.0.0.1 by default) at a free port (in `port`)
// whose receives give up after `timeout_s` seconds, or -1.
inline int BindLoopbackUdp(int& port, int timeout_s, const char* ip = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &at.sin_addr);
  socklen_t len = sizeof at;
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(at.sin_port);
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A SOCKS5 UDP association through the mixed port: the control connection,
// which keeps the association for as long as it is open, or -1; the relay's
// address in `relay`.
inline int AssociateUdp(int mixed, sockaddr_in& relay) {
  const int control = ConnectLoopback(mixed);
  if (control < 0) return -1;
  timeval tv{10, 0};
  setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const unsigned char greet[] = {5, 1, 0};
  const unsigned char assoc[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  unsigned char reply[10];
  send(control, greet, sizeof greet, MSG_NOSIGNAL);
  const bool greeted = recv(control, reply, 2, MSG_WAITALL) == 2;
  send(control, assoc, sizeof assoc, MSG_NOSIGNAL);
  if (!greeted || recv(control, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
    close(control);
    return -1;
  }
  relay = sockaddr_in{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, reply + 4, 4);
  std::memcpy(&relay.sin_port, reply + 8, 2);
  return control;
}

// A UDP server on `ip` at a free port whose receives give up after 20 s,
// and a UDP association through the mixed port `mixed`; both open, or a
// failure added (with `logs`) and nothing left open.
struct ServerAndAssociation {
  int server = -1, server_port = 0, control = -1;
  sockaddr_in relay{};
};
inline bool OpenServerAndAssociation(int mixed, const char* ip, ServerAndAssociation& at,
                                     const std::function<std::string()>& logs) {
  at.server = BindLoopbackUdp(at.server_port, 20, ip);
  if (at.server < 0) {
    ADD_FAILURE() << "no UDP socket on " << ip;
    return false;
  }
  at.control = AssociateUdp(mixed, at.relay);
  if (at.control < 0) {
    close(at.server);
    ADD_FAILURE() << "no UDP association\n" << logs();
    return false;
  }
  return true;
}

// The answer number `i` of a burst to the datagram `ask`: "ask i" padded
// with letters to its place's size (every third 1400 bytes, or `large` when
// that is less; number 20 `large`), so that a cut or a mix-up shows.
inline std::string BurstAnswer(const std::string& ask, int i, std::size_t large) {
  std::string text = ask + " " + std::to_string(i) + " ";
  const std::size_t size = i == 20 ? large : i % 3 == 1 ? std::min<std::size_t>(1400, large) : text.size();
  while (text.size() < size) text += static_cast<char>('a' + text.size() % 26);
  return text;
}

// Through the UDP association of the mixed port `mixed`, to a server on
// `ip` (an address of this network namespace) that answers each of three
// datagrams with a burst of 40 (`BurstAnswer`, the largest `large` bytes):
// one question gets its 40 answers, then two questions sent back to back get
// their 80, each unchanged and in the order sent (in any order when not
// `in_order`). Each receive waits at most 10 s, well under a session's idle
// deadline. `logs` is shown with a failure.
inline void ExpectBurstsArriveWhole(int mixed, std::size_t large, const std::function<std::string()>& logs,
                                    const char* ip = "127.0.0.1", bool in_order = true) {
  constexpr int kBurst = 40;
  ServerAndAssociation at;
  if (!OpenServerAndAssociation(mixed, ip, at, logs)) return;
  const int server = at.server, server_port = at.server_port, control = at.control;
  sockaddr_in relay = at.relay;
  std::thread answer([server, large] {
    std::vector<char> buf(1 << 16);
    for (int asks = 0; asks < 3; ++asks) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(server, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) return;
      for (int i = 0; i < kBurst; ++i) {
        const std::string text = BurstAnswer(std::string(buf.data(), static_cast<std::size_t>(n)), i, large);
        sendto(server, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  });
  const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int rcvbuf = 4 << 20;
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{10, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  in_addr to{};
  inet_pton(AF_INET, ip, &to);
  const auto ask = [&](const std::string& what) {
    std::string pkt{0, 0, 0, 1};
    pkt.append(reinterpret_cast<const char*>(&to), 4);
    pkt += static_cast<char>(server_port >> 8);
    pkt += static_cast<char>(server_port & 0xff);
    pkt += what;
    sendto(client, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  };
  // Reads the answers to `asks` in turn; the socket's time-out ends the
  // wait for any that do not come.
  const auto expect_answers = [&](const std::vector<std::string>& asks) {
    std::vector<std::string> want, got;
    for (const auto& a : asks)
      for (int i = 0; i < kBurst; ++i) want.push_back(BurstAnswer(a, i, large));
    std::vector<char> buf(1 << 17);
    while (got.size() < want.size()) {
      const ssize_t n = recv(client, buf.data(), buf.size(), 0);
      if (n <= 10) break;
      got.emplace_back(buf.data() + 10, static_cast<std::size_t>(n) - 10);
    }
    if (!in_order) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    // The first answer that differs, by its number and size.
    const auto mismatch = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (mismatch.first != got.end() || mismatch.second != want.end()) {
      const auto head = [](const auto& it, const auto& end) {
        return it == end ? std::string("none")
                         : it->substr(0, it->find(' ', it->find(' ') + 1)) + " (" + std::to_string(it->size()) +
                               " bytes)";
      };
      ADD_FAILURE() << got.size() << " of " << want.size() << " answers came back; the first that differs: "
                    << head(mismatch.first, got.end()) << " where " << head(mismatch.second, want.end())
                    << " was sent\n"
                    << logs().substr(0, 6000);
    }
  };
  ask("one");
  expect_answers({"one"});
  ask("two");
  ask("three");
  expect_answers({"two", "three"});
  shutdown(server, SHUT_RDWR);
  answer.join();
  close(client);
  close(control);
  close(server);
}

// One row of a table of nodes: what it is, its entry (named "node"), the
// size of its bursts' largest answer and whether its road keeps the order
// of datagrams (one that carries each on a stream of its own does not).
struct BurstRow {
  const char* what;
  nlohmann::json node;
  std::size_t large;
  bool in_order = true;
};

// The bursts through a client engine that sends everything through `row`'s
// node, to a server on `ip`; `server_logs`, when given, adds the log of the
// node's server to a failure.
inline void ExpectBurstsThroughNode(const BurstRow& row, const std::function<std::string()>& server_logs = nullptr,
                                    const char* ip = "127.0.0.1") {
  SCOPED_TRACE(row.what);
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const int mixed = StartMixed(
      client, nlohmann::json{{"mode", "rule"}, {"proxies", {row.node}}, {"rule", {"MATCH,node"}}});
  ASSERT_NE(mixed, 0) << client.Stdout();
  ExpectBurstsArriveWhole(
      mixed, row.large,
      [&] { return client.Stdout() + (server_logs ? "\nthe server:\n" + server_logs() : std::string()); }, ip,
      row.in_order);
}

}  // namespace core::testing
