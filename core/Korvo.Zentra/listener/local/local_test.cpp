#include "listener/local/local.h"

#include <gtest/gtest.h>

namespace zentra::listener::local {
namespace {

using detail::Worker;

// Every worker is closed, TCP ones first, each in start order, and each
// failing close is named in the joined error by its kind and address.
TEST(LocalClose, JoinsTheFailuresOfEveryWorker) {
  std::vector<std::string> closed;
  auto worker = [&](bool tcp, std::string word, std::string addr, bool fails) {
    return Worker{tcp, "", std::move(word), [addr] { return addr; }, [&closed, addr, fails]() -> Result<void> {
                    closed.push_back(addr);
                    if (fails) return Fail(Error("boom " + addr));
                    return {};
                  }};
  };
  std::vector<Worker> workers{worker(false, "udp", "127.0.0.1:1", true), worker(true, "tcp", "127.0.0.1:2", false),
                              worker(true, "redir", "127.0.0.1:3", true), worker(false, "udp", "127.0.0.1:4", false)};
  auto r = detail::CloseWorkers(workers);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "close redir listener 127.0.0.1:3 err: boom 127.0.0.1:3\n"
            "close udp listener 127.0.0.1:1 err: boom 127.0.0.1:1");
  EXPECT_EQ(closed, (std::vector<std::string>{"127.0.0.1:2", "127.0.0.1:3", "127.0.0.1:1", "127.0.0.1:4"}));
  EXPECT_TRUE(workers.empty());
  EXPECT_TRUE(detail::CloseWorkers(workers));  // nothing left: no error
}

}  // namespace
}  // namespace zentra::listener::local
