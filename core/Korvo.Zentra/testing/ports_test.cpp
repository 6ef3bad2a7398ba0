#include "testing/ports.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testing/peer.h"

namespace zentra::testing {
namespace {

// Threads picking ports at once never get one port twice.
TEST(FreePort, NeverGivesOneProcessThePortTwice) {
  std::mutex mu;
  std::set<std::uint16_t> seen;
  int repeats = 0;
  std::vector<std::thread> pickers;
  for (int t = 0; t < 4; ++t) {
    pickers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const auto port = i % 2 == 0 ? FreePort() : FreeTcpUdpPort();
        std::lock_guard lock(mu);
        if (!seen.insert(port).second) ++repeats;
      }
    });
  }
  for (auto& t : pickers) t.join();
  EXPECT_EQ(repeats, 0);
  EXPECT_EQ(seen.size(), 2000u);
}

// A listening TCP socket on 127.0.0.1:port with SO_REUSEPORT, as some peer
// programs open theirs; -1 when it cannot be made.
int ReusePortListener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  const sockaddr_in a = LoopbackAddr(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A program that shares its port with another one (both bound with
// SO_REUSEPORT) does not count as listening there: the kernel would hand it
// only some of the port's connections.
TEST(ListensOn, NotWhileAnotherProgramSharesThePort) {
  const std::uint16_t port = FreePort();
  const int ours = ReusePortListener(port);
  ASSERT_GE(ours, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ours);
    const int fd = ReusePortListener(port);
    const char c = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(ListensOn(child, port));
  ::close(ours);
  EXPECT_TRUE(ListensOn(child, port));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(ListensOn(child, port));
}

}  // namespace
}  // namespace zentra::testing
