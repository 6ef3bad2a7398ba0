// Process rules against a real loopback connection, under each process
// look-up mode.

#include <atomic>

#include <gtest/gtest.h>

#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "common/net/socket/loopback.h"
#include "component/process/process.h"
#include "component/process/slots.h"
#include "rules/parser.h"
#include "testing/child.h"
#include "tunnel/routing.h"
#include "tunnel/test_proxy.h"
#include "tunnel/tunnel.h"

namespace zentra::tunnel {
namespace {

using common::net::socket::RunTask;

// A rule that does not parse is recorded as a failure naming its type and payload, and the test
// goes on with a null pointer.
constant::RulePtr ModeRule(const std::string& type, const std::string& payload, const std::string& target) {
  auto r = rules::ParseRule(type, payload, target, {}, nullptr);
  EXPECT_TRUE(r.has_value()) << type << "," << payload;
  return r ? *r : nullptr;
}

TEST(ProcessRules, FindModes) {
  // A python3 child holds the client side of a loopback connection.
  zentra::testing::LoopbackTcpClient client;
  ASSERT_NE(client.Port(), 0) << "the python3 client did not connect (scripts/install-deps.sh installs python3)";

  std::atomic<int> lookups{0};
  namespace process = component::process;
  // Wraps the real look-up to count its calls while still returning the child's true uid and path.
  // The callback captures the counter by reference, so the slot must be emptied before the test
  // ends.
  process::slots::FindProcessName.Fill([&](std::string network, common::netip::Addr ip, std::uint16_t p,
                                           common::netip::Addr in,
                                           std::uint16_t inPort) -> Task<Result<process::ProcessInfo>> {
    ++lookups;
    auto owner = process::FindProcessName(network, ip, p, in, inPort);
    if (!owner) co_return Fail(owner.error());
    co_return process::ProcessInfo{owner->uid, owner->path};
  });
  UpdateProxies(ProxyTable{{"DIRECT", std::make_shared<TestProxy>(adapter::outbound::NewDirect())},
                           {"REJECT", std::make_shared<TestProxy>(adapter::outbound::NewReject())}});
  // Order matters: "other.test" is settled by the first rule, so the process rule behind it is not
  // reached. The upper-case pattern has to match "python3", which needs a match that ignores case.
  UpdateRules({ModeRule("DOMAIN", "other.test", "DIRECT"), ModeRule("PROCESS-NAME-REGEX", "^PYTHON3", "REJECT")}, {}, {});
  SetMode(TunnelMode::Rule);

  // Strict looks up only when the walk reaches the process rule. Always looks up first, even if a
  // domain rule then decides. Off leaves the process rule without a name to match, so "a.test"
  // falls through to DIRECT.
  const struct {
    FindProcessMode mode;
    const char* host;
    const char* want;
    int lookups;
  } cases[] = {
      {FindProcessMode::Strict, "a.test", "REJECT", 1},
      {FindProcessMode::Strict, "other.test", "DIRECT", 0},  // no process rule reached
      {FindProcessMode::Always, "other.test", "DIRECT", 1},
      {FindProcessMode::Off, "a.test", "DIRECT", 0},
  };
  for (const auto& c : cases) {
    SetFindProcessMode(c.mode);
    lookups = 0;
    constant::Metadata m;
    m.NetWork = constant::NetWork::TCP;
    m.SrcIP = *common::netip::ParseAddr("127.0.0.1");
    // The child's own port is what ties this made-up metadata to a real socket with an owner.
    m.SrcPort = client.Port();
    m.Host = c.host;
    m.DstPort = 80;
    // Starts as a failure, so a task that never ran cannot pass for a result.
    Result<Resolution> got = Fail(Error("not run"));
    RunTask([&](asio::any_io_executor) -> Task<void> { got = co_await ResolveMetadata(m); });
    ASSERT_TRUE(got.has_value()) << c.host;
    EXPECT_EQ(got->proxy->Name(), c.want) << String(c.mode) << " " << c.host;
    EXPECT_EQ(lookups.load(), c.lookups) << String(c.mode) << " " << c.host;
    // ResolveMetadata fills m by reference, so the path found is readable here.
    if (c.lookups > 0) {
      EXPECT_NE(m.ProcessPath.find("python3"), std::string::npos) << m.ProcessPath;
    }
  }
  // These settings belong to the whole process, so they are reset for the tests that follow.
  SetFindProcessMode(FindProcessMode::Strict);
  process::slots::FindProcessName.Fill(nullptr);
  UpdateRules({}, {}, {});
}

}  // namespace
}  // namespace zentra::tunnel
