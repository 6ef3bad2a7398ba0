#pragma once
// What the engine tests of the QUIC proxy nodes share: a file server with an
// 8 MiB body for curl to fetch through a node, and the checks of an 8 MiB
// upload and of a DNS query through a mixed port.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "core/engine_process_test.h"
#include "testing/peer.h"

namespace core::testing {

// python3's http.server on a free loopback port, serving `big` (8 MiB) as
// /big.bin.
struct BigFileServer {
  BigFileServer() : big(BigBody(8 << 20)) {
    std::ofstream(files.path + "/big.bin", std::ios::binary) << big;
    server = zentra::testing::PeerOnFreePort(port, [this](int at) {
      return std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                      "--directory", files.path, std::to_string(at)};
    });
  }
  bool Ready() const { return server->Ready(); }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  }

  zentra::testing::TempDir files;
  std::string big;
  int port = 0;
  std::unique_ptr<zentra::testing::Peer> server;
};

// Through `client`'s mixed port: an 8 MiB upload to `web`'s sum arrives
// whole, and the query to the test dnsmasq on `dns_port` gets its answer;
// `logs` tells what to show with a failure.
inline void ExpectUploadAndDns(const EngineProcess &client, int mixed,
                               const WebServer &web, int dns_port,
                               const std::function<std::string()> &logs) {
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  const std::string upload_path = client.dir() + "/upload.bin";
  const std::string upload = BigBody(8 << 20);
  std::ofstream(upload_path, std::ios::binary) << upload;
  EXPECT_EQ(Curl("-x http://" + proxy + " --data-binary @" + upload_path +
                 " http://127.0.0.1:" + std::to_string(web.port()) + "/sum"),
            std::make_pair(0, Digest(upload)));
  const std::string answer = SocksUDPQuery(mixed, dns_port);
  ASSERT_GE(answer.size(), 4u) << "no DNS answer came back\n" << logs();
  EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
  EXPECT_EQ(answer.substr(answer.size() - 4),
            std::string("\xc0\x00\x02\x07", 4));
}

} // namespace core::testing
