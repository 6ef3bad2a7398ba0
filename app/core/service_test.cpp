/*
 * Drives CoreService against a fake engine program run as a real child process. Time-outs counted
 * by the service's scheduler pass only when a test calls advance on the manual clock, while
 * process and socket activity happens in real time and is awaited with await or waitUntil.
 * FAKE_ENGINE_MODE selects how the fake behaves; the child inherits it, so a test has to set it
 * before starting the engine. Events that the service reports are collected in events_ for the
 * tests to check.
 */
#include "app/core/service.h"

#include <QLocalSocket>
#include <QProcess>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/common/test_application.h"
#include "app/core/controller.h"
#include "app/core/test_support.h"

namespace app::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enums::ActionMethod;
using nlohmann::ordered_json;
using testing::await;
using testing::freshDir;
using testing::LogCapture;
using testing::waitUntil;

// Holds what a service under test refers to: the clock and the event list. A service is a local of
// the test body, so it is destroyed before these members, which its destructor and callbacks may
// still use.
class LinkTest : public ::testing::Test {
 protected:
  // Cleared before and after each test, so a mode set by one test or by the calling shell does not
  // reach another.
  void SetUp() override { ::unsetenv("FAKE_ENGINE_MODE"); }
  void TearDown() override { ::unsetenv("FAKE_ENGINE_MODE"); }

  // Gives a bound service whose engine is not started. The directory is named in the options, so
  // the service does not count it as its own and destroy leaves it in place.
  std::unique_ptr<CoreService> makeService(std::string program = FAKE_ENGINE_PATH) {
    CoreServiceOptions o;
    o.corePath = std::move(program);
    o.socketDir = freshDir("sock") + "/link";
    o.scheduler = &clock_;
    // The grace period runs on a Qt timer and not on clock_, so it passes in real time and is kept
    // short.
    o.killGrace = 500ms;
    auto s = std::make_unique<CoreService>(o);
    s->eventSink = [this](const models::CoreEvent& e) { events_.push_back(e); };
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(s->initServer(), "");
    return s;
  }
  // Gives a service whose engine holds the link, so a test can make calls at once.
  std::unique_ptr<CoreService> connected() {
    auto s = makeService();
    EXPECT_EQ(await(s->preload()), "");
    EXPECT_TRUE(s->isCompleted());
    return s;
  }
  void advance(std::chrono::milliseconds d) { testing::advance(clock_, d); }

  common::TestApplication app_;
  common::ManualScheduler clock_;
  std::vector<models::CoreEvent> events_;
};

TEST_F(LinkTest, SocketLivesInAPrivateDirectoryUnderTheNamedFile) {
  auto s = makeService();
  const fs::path path = s->socketPath();
  // The number is 0, or starts with 1 to 9 and has up to three more digits: 0 to 9999 without
  // leading zeros.
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("QuarnCoreSocket_(0|[1-9][0-9]{0,3})\\.sock")));
  struct stat st{};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The mask leaves out the file type bits, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(path));
  s->destroy();
  EXPECT_FALSE(fs::exists(path));
}

// mkdir below a regular file fails with an error other than "exists", so each attempt stops at the
// directory and no server is ever created.
TEST_F(LinkTest, BindFailsAfterThreeAttemptsWithItsCause) {
  const std::string file = freshDir("notdir") + "/plain";
  std::ofstream(file) << "x";
  CoreServiceOptions o;
  o.socketDir = file + "/sub";  // under a regular file: no directory can be made
  CoreService s(o);
  EXPECT_NE(s.initServer(), "");
  EXPECT_FALSE(s.isBound());
}

// With no directory named, the socket's private directory is made under the
// temporary directory; a TMPDIR that names a missing directory or a file
// (a per-login one removed at log-out, a mistyped variable) falls back to /tmp.
TEST_F(LinkTest, ASocketDirectoryIsFoundWhateverTmpdirNames) {
  const std::string dir = freshDir("tmpdir");
  const std::string file = dir + "/plain";
  std::ofstream(file) << "x";
  const char* before = std::getenv("TMPDIR");
  // Copied, because the setenv calls below may invalidate the text that getenv points to.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {dir, dir}, {"/no/such/dir", "/tmp"}, {file, "/tmp"}, {std::nullopt, "/tmp"}};
  for (const auto& [tmpdir, under] : cases) {
    SCOPED_TRACE(tmpdir.value_or("unset"));
    if (tmpdir) {
      ::setenv("TMPDIR", tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    CoreService s(CoreServiceOptions{});
    EXPECT_EQ(s.initServer(), "");
    EXPECT_TRUE(s.isBound());
    const fs::path path = s.socketPath();
    // The socket lies in a directory made for it inside the temporary one, so two steps up from
    // the file lead to the expected root.
    EXPECT_EQ(path.parent_path().parent_path(), fs::path(under));
    EXPECT_TRUE(fs::exists(path));
    s.destroy();
  }
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Microseconds since 1970 have 16 digits from 10^15, reached in 2001, until 10^16 in 2286, so the
// fixed width in the pattern holds. The two ids are drawn back to back and must still differ.
TEST_F(LinkTest, CallIdsAreWireNameMicrosecondsAndEightLetters) {
  const std::string a = makeCallId(ActionMethod::initKorvo);
  const std::string b = makeCallId(ActionMethod::initKorvo);
  EXPECT_TRUE(std::regex_match(a, std::regex("initKorvo#[0-9]{16}[a-z]{8}"))) << a;
  EXPECT_NE(a, b);
}

// Covers the exact text of a sent line and the pairing of replies with calls while two are open
// together.
TEST_F(LinkTest, LinesAreSentInTheirFormAndRepliesPairByIdInAnyOrder) {
  LogCapture log;
  auto s = connected();
  // The engine echoes the line it got.
  const auto echoed = await(s->invoke(ActionMethod::deleteFile, common::JsonValue(ordered_json("/x"))));
  ASSERT_TRUE(echoed);
  // The reply's data is the received line as a string, so the pattern below checks the bytes on
  // the wire, including the order of the fields.
  const std::string line = echoed->data.value().get<std::string>();
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"method":"deleteFile","data":"/x","id":"deleteFile#[0-9]+[a-z]{8}"\})")))
      << line;

  // The slow reply is overtaken; garbage and unknown methods before the fast
  // reply are dropped without dropping the link.
  auto slow = s->invoke(ActionMethod::getTotalTraffic, common::JsonValue(ordered_json(false)));
  // Sent second but answered first: the fast call must finish with its own data while the slow one
  // stays open, which shows that pairing goes by id and not by order.
  auto fast = s->invoke(ActionMethod::getTraffic, common::JsonValue(ordered_json(false)));
  ASSERT_TRUE(waitUntil([&] { return fast.isFinished(); }));
  EXPECT_FALSE(slow.isFinished());
  EXPECT_EQ(fast.result()->data.value().get<std::string>(), R"({"up":5,"down":7})");
  EXPECT_EQ(await(slow)->data.value().get<std::string>(), R"({"up":1,"down":2})");
  EXPECT_TRUE(log.has("not a JSON object", enums::LogLevel::error));
  EXPECT_TRUE(s->isCompleted());

  // The second reply of the same id changes nothing.
  EXPECT_TRUE(await(s->invoke(ActionMethod::startListener))->data.value().get<bool>());
}

TEST_F(LinkTest, AReplyWithBytesThatAreNotUtf8IsReadWellFormed) {
  ::setenv("FAKE_ENGINE_MODE", "badbytes", 1);
  auto s = connected();
  const auto r = await(s->invoke(ActionMethod::validateConfig, common::JsonValue(ordered_json("/tmp/x.yaml"))));
  ASSERT_TRUE(r) << "the reply was dropped";
  // The three bytes EF BF BD are U+FFFD, the replacement character; two of them stand after the
  // "n" where the reply had bytes that are not UTF-8.
  EXPECT_EQ(r->data.value().get<std::string>(), "bad name n\xEF\xBF\xBD\xEF\xBF\xBD");
  // The JSON library throws when it dumps a string with invalid UTF-8, so this confirms that the
  // stored text is well formed.
  EXPECT_NO_THROW((void)r->data.value().dump());
}

// Steps through the default time-out of 180 s to its last millisecond, then through the 300 ms for
// which the entry outlives it.
TEST_F(LinkTest, NoReplyGivesNoneAndTheEntryLeaves300msAfterTheTimeOut) {
  auto s = connected();
  auto call = s->invoke(ActionMethod::stopLog);  // the fake never answers it
  // invoke sends from a continuation, so the entry can appear later than the call. The clock must
  // not move before that, or the time-out would start from a later moment.
  waitUntil([&] { return s->pendingCalls() == 1; }, 2s);
  advance(180s - 1ms);
  EXPECT_FALSE(call.isFinished());
  advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return call.isFinished(); }));
  // The future is finished but holds no reply: a time-out is reported as an empty result.
  EXPECT_FALSE(call.result());
  EXPECT_EQ(s->pendingCalls(), 1u);
  advance(300ms);
  EXPECT_EQ(s->pendingCalls(), 0u);
}

// The engine is never started. Moving the clock by the whole connectWait ends the call before send
// is reached, so the table stays empty.
TEST_F(LinkTest, ACallWithoutLinkWaits30sLogsAndSendsNothing) {
  LogCapture log;
  auto s = makeService();
  auto call = s->invoke(ActionMethod::getIsInit);
  advance(30s);
  ASSERT_TRUE(waitUntil([&] { return call.isFinished(); }));
  EXPECT_FALSE(call.result());
  EXPECT_TRUE(log.has("Invoke pre timeout ", enums::LogLevel::error));
  EXPECT_EQ(s->pendingCalls(), 0u);
}

// While the engine is down (shut down by the app, or its link closed by the
// engine) a call waits for the link as it does before the first start: a
// start within the wait serves it; without one it ends after 30 s, logged.
TEST_F(LinkTest, ACallWhileTheEngineIsDownWaitsForTheNextStart) {
  // The four cases combine who ends the link with whether a new engine is started.
  struct Case {
    const char* name;
    bool engineCloses;  // else the app shuts the engine down
    bool restart;
  } cases[] = {{"shut down, restarted", false, true},
               {"shut down, never restarted", false, false},
               {"closed by the engine, restarted", true, true},
               {"closed by the engine, never restarted", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto s = connected();
    if (c.engineCloses) {
      s->invoke(ActionMethod::closeConnections);  // the stand-in closes the link and exits
      ASSERT_TRUE(waitUntil([&] { return !s->isCompleted(); })) << "the stand-in closing its link";
    } else {
      s->shutdown();
    }
    auto call = s->invoke(ActionMethod::getIsInit);
    // One second short of the 30 s wait, so the call has to be still open in all four cases.
    advance(29s);
    EXPECT_FALSE(call.isFinished()) << "the call waits for the link";
    if (c.restart) {
      // The clock stands still while the new engine starts, so the last second cannot run out
      // however long the launch takes.
      EXPECT_EQ(await(s->preload()), "");
      ASSERT_TRUE(waitUntil([&] { return call.isFinished(); })) << "the call served by the new engine";
      ASSERT_TRUE(call.result());
      EXPECT_TRUE(call.result()->data.value().get<bool>());
      EXPECT_FALSE(log.has("Invoke pre timeout ", enums::LogLevel::error));
    } else {
      // 29 s + 1 s reaches the limit of 30 s.
      advance(1s);
      ASSERT_TRUE(waitUntil([&] { return call.isFinished(); })) << "the call ending after 30 s";
      EXPECT_FALSE(call.result());
      EXPECT_TRUE(log.has("Invoke pre timeout ", enums::LogLevel::error));
    }
  }
}

// The second client belongs to the test process, so its user is the right one and it is refused
// for its pid. The engine's link must go on serving calls.
TEST_F(LinkTest, ForeignPeersAreRefusedWithoutDroppingTheEngine) {
  auto s = connected();
  QLocalSocket intruder;
  intruder.connectToServer(QString::fromStdString(s->socketPath()));
  ASSERT_TRUE(waitUntil([&] { return intruder.state() == QLocalSocket::UnconnectedState; }));
  EXPECT_TRUE(s->isCompleted());
  EXPECT_TRUE(await(s->invoke(ActionMethod::getIsInit))->data.value().get<bool>());
  EXPECT_TRUE(events_.empty());  // no crash
}

TEST_F(LinkTest, EventsArriveInOrderAndAClosedLinkRaisesOneCrash) {
  auto s = connected();
  s->invoke(ActionMethod::resetTraffic);
  // The sequence ends with the fourth event. The exact count checked next would show an event that
  // should have been dropped.
  ASSERT_TRUE(waitUntil([&] { return events_.size() >= 4; }));
  ASSERT_EQ(events_.size(), 4u);  // the event of an unknown type is dropped
  EXPECT_EQ(events_[0].type, enums::CoreEventType::log);
  EXPECT_EQ(events_[2].type, enums::CoreEventType::delay);
  EXPECT_EQ(events_[3].type, enums::CoreEventType::loaded);
  EXPECT_EQ(events_[3].data.value(), "provider-a");
  events_.clear();
  s->invoke(ActionMethod::closeConnections);  // the fake closes the link and exits
  ASSERT_TRUE(waitUntil([&] { return !events_.empty(); }));
  // The condition is never true, so this just runs the event loop for 200 ms and gives a second
  // crash event the time to arrive.
  waitUntil([] { return false; }, 200ms);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].type, enums::CoreEventType::crash);
  EXPECT_EQ(events_[0].data.value(), "socket done");
}

// Runs once with a fake that obeys SIGTERM and once with one that ignores it. In both, shutdown
// must return at once and the process must be gone later.
TEST_F(LinkTest, ShutdownFailsPendingCallsAtOnceAndEndsTheEngine) {
  for (const char* mode : {"", "noterm"}) {
    SCOPED_TRACE(mode);
    ::setenv("FAKE_ENGINE_MODE", mode, 1);
    auto s = connected();
    // Read before shutdown, after which the service answers 0 and the process could no longer be
    // looked up.
    const auto pid = s->enginePid();
    auto call = s->invoke(ActionMethod::stopLog);
    // The call has to be in the table before shutdown, which ends only the calls it finds there.
    waitUntil([&] { return s->pendingCalls() == 1; }, 2s);
    EXPECT_TRUE(s->shutdown());
    // The clock is not moved, so the call cannot have ended by its time-out; shutdown itself must
    // have completed it.
    ASSERT_TRUE(waitUntil([&] { return call.isFinished(); }, 2s));
    EXPECT_FALSE(call.result());
    EXPECT_FALSE(s->isCompleted());
    EXPECT_EQ(s->enginePid(), 0);
    // SIGTERM ends the plain fake; the one that ignores it is killed after the grace period.
    EXPECT_TRUE(waitUntil([&] { return testing::processGone(pid); }));
  }
}

// Differing pids show that a second process was launched, and the last call shows that the link
// belongs to it. The first process may end only after the new one has connected, hence the wait.
TEST_F(LinkTest, StartingARunningEngineReplacesIt) {
  auto s = connected();
  const auto first = s->enginePid();
  EXPECT_EQ(await(s->preload()), "");
  EXPECT_NE(s->enginePid(), first);
  EXPECT_TRUE(waitUntil([&] { return testing::processGone(first); }));
  EXPECT_TRUE(await(s->invoke(ActionMethod::getIsInit))->data.value().get<bool>());
}

// Covers three ways to fail: a program that cannot be launched, one that exits before it connects,
// and one that runs but makes no connection.
TEST_F(LinkTest, StartFailsClearlyWithinItsBound) {
  {
    auto s = makeService("/nonexistent/QuarnCore");
    EXPECT_NE(await(s->start()).find("cannot start the engine"), std::string::npos);
  }
  {
    ::setenv("FAKE_ENGINE_MODE", "exit", 1);
    auto s = makeService();
    EXPECT_NE(await(s->start()).find("exited with status 3 before it connected"), std::string::npos);
  }
  {
    ::setenv("FAKE_ENGINE_MODE", "silent", 1);
    auto s = makeService();
    auto started = s->start();
    // The pid is needed later to check that this very process ended, and it is no longer available
    // once the start has failed.
    waitUntil([&] { return s->enginePid() != 0; }, 5s);
    const auto pid = s->enginePid();
    // Exactly startLimit, as makeService leaves it at 30 s. The timer reports the error and then
    // shuts the engine down, so the pid is 0 and the process ends within the grace period.
    advance(30s);
    EXPECT_EQ(await(started), "the engine did not connect within 30 s");
    EXPECT_EQ(s->enginePid(), 0);
    EXPECT_TRUE(waitUntil([&] { return testing::processGone(pid); }));
  }
}

TEST_F(LinkTest, StandardErrorGoesToTheLogAsWarningsAndStandardOutputNowhere) {
  LogCapture log;
  ::setenv("FAKE_ENGINE_STDERR", "engine says oops", 1);
  // The child took its copy of the environment when it was started, so the variable can be removed
  // right afterwards without affecting it.
  auto s = connected();
  ::unsetenv("FAKE_ENGINE_STDERR");
  EXPECT_TRUE(waitUntil([&] { return log.has("engine says oops", enums::LogLevel::warning); }));
  // The service sends the child's standard output to the null device, so no text written there can
  // turn up in the log.
  EXPECT_FALSE(log.hasAny("standard output"));
}

}  // namespace
}  // namespace app::core
