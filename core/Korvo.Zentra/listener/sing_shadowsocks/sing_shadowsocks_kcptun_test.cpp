// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "common/structure/structure.h"
#include "listener/base/server.h"
#include "listener/bridge/direct_testing.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "transport/kcptun/kcptun_testing.h"
#include "transport/shadowsocks/core/peer_testing.h"

namespace zentra::listener::sing_shadowsocks {
namespace {

namespace sstest = transport::shadowsocks::sstest;
namespace kcptest = transport::kcptun::kcptest;
using zentra::testing::FreePort;
using zentra::testing::Peer;
using zentra::testing::Shell;

// The tunnel is built on first use and never destroyed, so it outlives the listeners that hold it.
// Its record of streams grows across the rows of the test below, which is why that test looks at
// the last entry.
bridge::testing::DirectTestTunnel& KcpTunnel() {
  static auto* t = new bridge::testing::DirectTestTunnel();
  return *t;
}

// A "shadowsocks" item with "kcp-tun" from its YAML text.
Result<ShadowSocksOption> KcpItem(std::uint16_t port, const std::string& cipher, const std::string& kcp) {
  // `kcp` is pasted in as a nested YAML map, so the option names in it pass through the same field
  // decoding as the rest of the item. The text is one brace map, so the root is then taken as a
  // Map without a check.
  auto v = common::value::ParseYAML("{name: ss-kcp, listen: 127.0.0.1, port: " + std::to_string(port) +
                                    ", password: kcp-password, cipher: " + cipher + ", kcp-tun: " + kcp + "}");
  if (!v) return Fail(v.error());
  ShadowSocksOption o;
  o.UDP = true;
  if (auto r = common::structure::InboundDecoder().Decode(*v->Get<common::value::Map>(), o); !r) {
    return Fail(r.error());
  }
  return o;
}

TEST(ShadowsocksServerKcptun, SsLocalThroughKcptunClientDownloadsWhole) {
  if (!sstest::Installed("/usr/bin/ss-local", "shadowsocks-libev") ||
      !sstest::Installed("/usr/bin/kcptun-client", "kcptun"))
    return;
  zentra::testing::TempDir dir;
  const auto web_port = FreePort();
  const std::string file = dir.path + "/big.bin";
  Shell("head -c 2000000 /dev/urandom > " + file);
  // The first 64 characters are the hex digest; what follows is the name column of sha256sum.
  const std::string sum = Shell("sha256sum < " + file).substr(0, 64);
  Peer web({"python3", "-m", "http.server", std::to_string(web_port), "--bind", "127.0.0.1", "--directory", dir.path},
           web_port);
  ASSERT_TRUE(web.Ready());
  struct Row {
    std::string kcp;  // the item's "kcp-tun"
    transport::kcptun::Config peer;
  };
  // This is the client's side of each row and has to agree with the item. The first row's item
  // names just the key, so its peer values (aes, compression on, smux version 1, fast) check the
  // server's defaults.
  auto cfg = [](std::string crypt, bool nocomp, int smuxver, std::string mode) {
    transport::kcptun::Config c;
    c.Key = "kcp-key";
    c.Crypt = std::move(crypt);
    c.NoComp = nocomp;
    c.SmuxVer = smuxver;
    c.Mode = std::move(mode);
    return c;
  };
  const Row rows[] = {
      {"{enable: true, key: kcp-key}", cfg("aes", false, 1, "fast")},
      {"{enable: true, key: kcp-key, crypt: salsa20, nocomp: true, smuxver: 2, mode: fast2}",
       cfg("salsa20", true, 2, "fast2")},
      {"{enable: true, key: kcp-key, crypt: cast5, mode: normal, datashard: 5, parityshard: 2}",
       [&] {
         auto c = cfg("cast5", false, 1, "normal");
         c.DataShard = 5;
         c.ParityShard = 2;
         return c;
       }()},
  };
  for (const auto& r : rows) {
    // The port is picked for datagrams because the server listens on UDP here.
    const auto port = FreePort(SOCK_DGRAM);
    auto item = KcpItem(port, "aes-256-gcm", r.kcp);
    ASSERT_TRUE(item) << item.error().Text();
    // UDP is forced on and no stream listener opens.
    item->UDP = false;
    auto kind = NewShadowSocks(*item);
    ASSERT_TRUE(kind) << kind.error().Text();
    auto started = (*kind)->Listen(KcpTunnel());
    ASSERT_TRUE(started) << started.error().Text();
    // One entry, the UDP socket, is expected although the item turned UDP off; the TCP connect
    // below must fail.
    EXPECT_EQ((*kind)->Address(), "127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(zentra::testing::CanConnect(port));
    const auto tunnel_port = FreePort();
    auto kcp_client = kcptest::KcptunClient(tunnel_port, port, r.peer);
    ASSERT_TRUE(kcp_client->Ready()) << r.kcp;
    const auto local = FreePort();
    // ss-local takes the kcptun client's TCP port as its server. Data runs from curl through
    // ss-local and the kcptun client to the server's UDP port, then through the tunnel to the web
    // server. The two layers have separate secrets: kcp-key outside, kcp-password inside.
    Peer ss_local({"/usr/bin/ss-local", "-s", "127.0.0.1", "-p", std::to_string(tunnel_port), "-b", "127.0.0.1", "-l",
                   std::to_string(local), "-k", "kcp-password", "-m", "aes-256-gcm", "-t", "30"},
                  local);
    ASSERT_TRUE(ss_local.Ready());
    // The 30 second limit ends a stalled transfer, and a partial body gives a different digest.
    const std::string via = "curl -s -m 30 --socks5-hostname 127.0.0.1:" + std::to_string(local) + " ";
    EXPECT_EQ(Shell(via + "http://127.0.0.1:" + std::to_string(web_port) + "/big.bin | sha256sum").substr(0, 64), sum)
        << r.kcp;
    (void)(*kind)->Close();
  }
  const auto seen = KcpTunnel().Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().InName, "ss-kcp");
  EXPECT_EQ(seen.back().DstPort, web_port);
}

}  // namespace
}  // namespace zentra::listener::sing_shadowsocks
