/*
 * Drives the Crisp, Chatwoot and SaleSmartly chats through a fake view, a hand-moved clock and
 * fake dialogs, configuration and logs. The first tests run the same steps on all three kinds,
 * with a table holding what differs between them; the later ones follow load reports, the origin
 * lock, the bridge, permissions, and each chat's set-up and page. Nothing waits in real time:
 * advance() fires timers and settle() lets pending asynchronous results arrive. The fake view
 * stands for the QML side, so a test must build it before the signals it wants to catch are
 * emitted.
 */
#include "app/chat/web_chat.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "app/chat/chat_fixture.h"
#include "app/chat/chat_page.h"
#include "app/chat/chatwoot_chat.h"
#include "app/chat/crisp_chat.h"
#include "app/chat/salesmartly_chat.h"
#include "app/common/navigator.h"

namespace app::chat {
namespace {

using namespace std::chrono_literals;

// The address the Crisp chat builds for the website id "site-1"; the tests use it as the page the
// view reports loading.
const QUrl kEmbed("https://chat.test/embed/?website_id=site-1");

/// One chat view of each kind, driven alike: a failed load, and whether a
/// fresh attempt (a fresh view, or a reload of the same one) has been made.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<WebChat>()> make;
  QUrl page;
  // The wait before each automatic attempt, in order. A kind with two entries makes no automatic
  // attempt after its third failure.
  std::vector<std::chrono::seconds> automaticRetries;
  // Whether the retry button sets the count back to zero before trying again.
  bool buttonResetsCount;
};

// Counts both ways of trying again, since a kind may replace its view or reload the one it has.
// Only differences between two readings matter.
int attempts(WebChat& chat, FakeView& view) { return chat.generation() + view.reloads; }

class WebChatTest : public ChatTest {
 protected:
  // Crisp is started inside its factory, so all three chats come back ready for load reports.
  std::vector<Kind> kinds() {
    return {
        {"crisp", [] { auto c = std::make_unique<CrispChat>("site-1", ChatAccount{}); c->start(); return std::unique_ptr<WebChat>(std::move(c)); },
         kEmbed, {2s, 4s, 6s}, true},
        {"chatwoot", [] { return std::make_unique<ChatwootChat>("https://cw.test", "tok", ChatAccount{}); },
         QUrl("about:blank"), {2s, 4s}, false},
        {"salesmartly", [] { return std::make_unique<SalesmartlyChat>("https://sm.test/chat?id=1"); },
         QUrl("https://sm.test/chat?id=1"), {2s, 4s}, true},
    };
  }
};

// Fails each chat four times in a row and records the button's label and the wait before the next
// automatic attempt.
TEST_F(WebChatTest, FailuresRetryAutomaticallyAndTheButtonCountsToThree) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    auto chat = k.make();
    FakeView view(*chat);
    EXPECT_TRUE(chat->showRetry());
    std::vector<QString> labels;
    std::vector<std::chrono::milliseconds> retriedAfter;
    // The fourth failure goes one past kMaxRetries, to show that the count stays at 3 and no
    // further attempt follows.
    for (int failure = 0; failure < 4; ++failure) {
      view.load(k.page, false);
      // An empty string stands for a hidden button, so one list checks both text and visibility.
      labels.push_back(chat->showRetry() ? chat->retryLabel() : QString());
      // Chatwoot's page is about:blank, and its messages open with different words from those of
      // the other two.
      EXPECT_TRUE(chat->errorMessage().startsWith(k.page.scheme() == "about" ? "网络错误 (connection): " : "加载错误 (connection): "))
          << chat->errorMessage().toStdString();
      const int before = attempts(*chat, view);
      const auto start = clock.now();
      // Steps of one second make the measured waits whole seconds. The loop gives up at 10
      // seconds, beyond the longest expected wait of 6.
      advance(1s);
      while (attempts(*chat, view) == before && clock.now() - start < 10s) advance(1s);
      if (attempts(*chat, view) != before) retriedAfter.push_back(clock.now() - start);
    }
    // Counts 1 and 2 give the labels 2/3 and 3/3; the count reaches 3 at the third failure, which
    // hides the button from then on.
    EXPECT_EQ(labels, (std::vector<QString>{"重试 (2/3)", "重试 (3/3)", "", ""}));
    std::vector<std::chrono::milliseconds> want(k.automaticRetries.begin(), k.automaticRetries.end());
    EXPECT_EQ(retriedAfter, want);
    // With the retries spent, no timer may be left running.
    EXPECT_EQ(clock.pending(), 0u);
  }
}

TEST_F(WebChatTest, TheRetryButtonStartsOverUnlessTheCountIsSpent) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    auto chat = k.make();
    FakeView view(*chat);
    view.load(k.page, false);
    // The second failure brings the count to 2, the last value at which the button still shows.
    view.load(k.page, false);
    const int before = attempts(*chat, view);
    chat->retry();
    // The clock has not moved since the reading above, so the extra attempt comes from the button
    // and not from a timer.
    EXPECT_EQ(attempts(*chat, view), before + 1) << "the button tries at once";
    EXPECT_EQ(chat->errorMessage(), "");
    EXPECT_EQ(chat->retryCount(), k.buttonResetsCount ? 0 : 2);
    view.load(k.page, false);
    // A reset count goes from 0 to 1 and reads 2/3. Chatwoot's goes from 2 to 3, so its label
    // reads 4/3, and the next check finds the button hidden.
    EXPECT_EQ(chat->retryLabel(), k.buttonResetsCount ? "重试 (2/3)" : "重试 (4/3)");
    EXPECT_EQ(chat->showRetry(), k.buttonResetsCount);
  }
}

TEST_F(WebChatTest, EachLoadReportsItsOwnOutcome) {
  // Load reports are matched by view number and address, not by origin, so one second address
  // serves all three kinds.
  const QUrl other("https://chat.test/embed/other");
  // Takes the view number and the error domain as arguments, so that a test can report for a
  // replaced view or with another kind of error.
  auto failure = [](WebChat& c, int view, const QUrl& url, int domain, const char* text) {
    c.loadFinished(view, url, false, domain, -1, QString::fromLatin1(text));
  };
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    auto chat = k.make();
    FakeView view(*chat);
    const int current = chat->generation();
    // An end with no start, and the failure of a view replaced since: neither is this view's load.
    failure(*chat, current, k.page, 3, "net::ERR_CERT_AUTHORITY_INVALID");
    chat->loadStarted(current, k.page);
    // The load just started stays open, because a report with another view number returns before
    // the open loads are counted down.
    failure(*chat, current - 1, k.page, 3, "net::ERR_CERT_AUTHORITY_INVALID");
    EXPECT_EQ(chat->errorMessage(), "");
    EXPECT_EQ(chat->retryCount(), 0);
    // A second load begins before the first ends: the first one's failure,
    // and its stop, are not the outcome; the second one's failure is.
    chat->loadStarted(current, other);
    // Two loads are open; this end leaves one, and its address is not the newest, so it is
    // dropped.
    failure(*chat, current, k.page, 3, "net::ERR_CERT_AUTHORITY_INVALID");
    EXPECT_EQ(chat->errorMessage(), "");
    // This closes the last open load at the newest address, so it is the first failure to count.
    // Domain 2 appears in the message as "connection".
    failure(*chat, current, other, 2, "net::ERR_CONNECTION_REFUSED");
    EXPECT_TRUE(chat->errorMessage().endsWith("(connection): net::ERR_CONNECTION_REFUSED"))
        << chat->errorMessage().toStdString();
    EXPECT_EQ(chat->retryCount(), 1);
    // A late second report of the same load counts no second failure.
    failure(*chat, current, other, 3, "net::ERR_CERT_AUTHORITY_INVALID");
    // No load is open any more, so the repeat changes neither the count nor the message.
    EXPECT_EQ(chat->retryCount(), 1);
    EXPECT_TRUE(chat->errorMessage().endsWith("net::ERR_CONNECTION_REFUSED"));
    // A start that never reported its end hides no later outcome at its address.
    chat->loadStarted(chat->generation(), k.page);
    chat->loadStarted(chat->generation(), other);
    // The stop lowers the open loads from two to one, and the failure after it is then taken as
    // the newer load's outcome.
    chat->loadStopped(chat->generation(), k.page);
    failure(*chat, chat->generation(), other, 3, "net::ERR_CERT_AUTHORITY_INVALID");
    EXPECT_EQ(chat->retryCount(), 2);
    EXPECT_TRUE(chat->errorMessage().endsWith("(certificate): net::ERR_CERT_AUTHORITY_INVALID"));
  }
}

// Runs the same refused link twice, after the page has loaded and while it is still loading, and
// expects the same end state.
TEST_F(WebChatTest, ARefusedNavigationLeavesThePageItsBridgeAndItsLoadInPlace) {
  const QUrl away("https://other.test/landing");
  for (const bool duringLoad : {false, true}) {
    SCOPED_TRACE(duringLoad ? "while the page loads" : "once the page has loaded");
    launched.clear();
    CrispChat chat("site-1", {});
    FakeView view(chat);
    chat.start();
    const int v = chat.generation();
    chat.loadStarted(v, kEmbed);
    // In the other round this report comes after the refusal, which must not have used up the open
    // load.
    if (!duringLoad) chat.loadFinished(v, kEmbed, true, 0, 0, {});
    // The page follows a link off the chat's origin: the view is refused it,
    // and still reports the navigation's start and its stop.
    EXPECT_FALSE(chat.navigationAllowed(away, true));
    chat.loadStarted(v, away);
    chat.loadStopped(v, away);
    if (duringLoad) chat.loadFinished(v, kEmbed, true, 0, 0, {});
    // The set-up runs in the page that still shows, whose bridge answers.
    ASSERT_EQ(view.scripts.size(), 1u) << "the page's own load counts";
    // The first answer says the page is not set up yet, which brings the set-up script; the second
    // answer says that one succeeded.
    view.answer(true, false);
    view.answer(true, true);
    // The bridge answers only if the page address is still the chat's, so this shows that the
    // refused one did not replace it.
    EXPECT_NE(view.call("UploadInfo"), "");
    view.call("onLoad");
    EXPECT_EQ(chat.state(), LoadState::loaded);
    EXPECT_EQ(launched, std::vector<QUrl>{away});
  }
}

TEST_F(WebChatTest, AViewClosedWithARetryPendingStaysQuiet) {
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    auto chat = k.make();
    auto view = std::make_unique<FakeView>(*chat);
    view->load(k.page, false);
    // Makes sure a retry really is waiting; without it the checks below would pass for nothing.
    EXPECT_GT(clock.pending(), 0u);
    view.reset();
    chat.reset();
    // Destroying the chat must cancel its timers, since their callbacks would use the destroyed
    // object.
    EXPECT_EQ(clock.pending(), 0u);
    const auto logged = logs.size();
    // Well past the 6 seconds of the longest retry wait, so a timer left behind would have fired.
    advance(30s);
    EXPECT_EQ(logs.size(), logged);
  }
}

TEST_F(WebChatTest, TheMainFrameStaysOnTheChatOrigin) {
  auto crisp = std::make_unique<CrispChat>("site-1", ChatAccount{});
  ChatwootChat chatwoot("https://cw.test:8443", "tok", {});
  struct Case {
    WebChat* chat;
    QString url;
    bool mainFrame;
    bool allowed;
    bool launched;
  };
  const Case cases[] = {
      {crisp.get(), "https://chat.test/embed/?website_id=x", true, true, false},
      {crisp.get(), "https://chat.test/other", true, true, false},
      {crisp.get(), "https://chat.test:444/", true, false, true},
      {crisp.get(), "https://other.test/", true, false, true},
      {crisp.get(), "http://chat.test/embed/", true, false, true},
      {crisp.get(), "file:///etc/hostname", true, false, false},
      {crisp.get(), "javascript:alert(1)", true, false, false},
      {crisp.get(), "about:blank", true, false, false},
      {crisp.get(), "https://frames.test/x", false, true, false},
      {crisp.get(), "http://frames.test/x", false, false, false},
      {crisp.get(), "file:///etc/hostname", false, false, false},
      {&chatwoot, "about:blank", true, true, false},
      {&chatwoot, "https://cw.test:8443/widget", true, true, false},
      {&chatwoot, "https://cw.test/widget", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.toStdString() + (c.mainFrame ? " main" : " sub"));
    launched.clear();
    EXPECT_EQ(c.chat->navigationAllowed(QUrl(c.url), c.mainFrame), c.allowed);
    EXPECT_EQ(launched.size(), c.launched ? 1u : 0u);
  }
  // New windows never open here.
  launched.clear();
  crisp->newWindowRequested(QUrl("https://other.test/a?token=secret"));
  crisp->newWindowRequested(QUrl("file:///etc/hostname"));
  // Only the web address reaches the browser; the file address is dropped.
  EXPECT_EQ(launched, (std::vector<QUrl>{QUrl("https://other.test/a?token=secret")}));
  // The refused window's address carries a token in its query, and the log may show no more than
  // the origin.
  for (const std::string& line : logs) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(WebChatTest, TheBridgeAnswersOnlyThePageOnTheChatOrigin) {
  ChatAccount a;
  // The account has an email and no name, which is why the name expected below is the email.
  a.user = models::UserInfo{.email = "ann@example.test"};
  CrispChat chat("site-1", a);
  chat.start();
  FakeView view(chat);
  view.load(kEmbed);
  const QString answer = view.call("UploadInfo");
  // The answer is a JSON string that itself holds JSON. The brackets let the string be parsed as
  // an array element, and its text is then parsed again as the object.
  const QJsonObject info = QJsonDocument::fromJson(QJsonDocument::fromJson(("[" + answer + "]").toUtf8()).array().first().toString().toUtf8()).object();
  EXPECT_EQ(info.value("webid").toString(), "site-1");
  EXPECT_EQ(info.value("email").toString(), "ann@example.test");
  EXPECT_EQ(info.value("name").toString(), "ann@example.test");
  EXPECT_EQ(info.value("session_data").toObject(), (QJsonObject{{"platform", "macOS"}}));
  // Without the page's nonce, or with the page elsewhere: no answer.
  EXPECT_EQ(qobject_cast<ChatBridge*>(chat.bridge())->call("guess", "UploadInfo", "[]"), "");
  // Only the reported address changes from here on; the fake view goes on calling as before.
  chat.urlChanged(QUrl("chrome-error://chromewebdata/"));
  EXPECT_EQ(view.call("UploadInfo"), "");
  chat.urlChanged(QUrl("https://other.test/"));
  EXPECT_EQ(view.call("UploadInfo"), "");
  EXPECT_EQ(SalesmartlyChat("https://sm.test/").bridge(), nullptr) << "no bridge and no script for SaleSmartly";
  EXPECT_EQ(SalesmartlyChat("https://sm.test/").bridgeSource(), "");
}

TEST_F(WebChatTest, PermissionsAreAskedAndADismissalDenies) {
  CrispChat chat("site-1", {});
  FakeView view(chat);
  const QUrl origin("https://chat.test");
  // The first is the last entry of the feature enumeration, counted from 0; the second lies
  // outside it, so there is no question to ask.
  constexpr int notifications = 6, mouseLock = 99;
  struct Case {
    QUrl origin;
    int feature;
    std::optional<bool> answer;
    bool asked;
    bool granted;
  };
  // The last two cases hold a yes that must not be used: a foreign origin and an unknown feature
  // are denied before a dialog is shown.
  const Case cases[] = {
      {origin, notifications, true, true, true},
      {origin, notifications, false, true, false},
      {origin, notifications, std::nullopt, true, false},
      {origin, 2, true, true, true},
      {QUrl("https://other.test"), notifications, true, false, false},
      {origin, mouseLock, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature);
    dialogs.shown.clear();
    dialogs.answer = c.answer;
    view.decisions.clear();
    chat.permissionRequested(c.origin, c.feature);
    // The dialog's answer arrives asynchronously, so the decision is not there until pending work
    // has run.
    testing::settle();
    EXPECT_EQ(dialogs.shown.size(), c.asked ? 1u : 0u);
    // Exactly one decision follows each request, including those denied without a question.
    EXPECT_EQ(view.decisions, std::vector<bool>{c.granted});
  }
  dialogs.shown.clear();
  chat.permissionRequested(origin, 2);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  // The user sees which site is asking, on a line of its own below the question. Feature 2 is
  // microphone and camera together, so one dialog covers both.
  EXPECT_EQ(dialogs.shown[0].message, "The customer-service chat asks to use the camera and microphone. Allow it?\nhttps://chat.test");
}

TEST_F(WebChatTest, CrispSetsItselfUpAfterTheEmbedPageLoads) {
  CrispChat chat("site-1", {});
  FakeView view(chat);
  chat.start();
  EXPECT_EQ(chat.state(), LoadState::loading);
  EXPECT_EQ(chat.startUrl(), kEmbed);
  view.load(kEmbed);
  // The first script only asks whether the page has been set up before.
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_TRUE(view.scripts[0].contains("window[\"crispInitialized\"] === true"));
  view.answer(true, false);
  // An answered script leaves the list, so the one found here is new: the set-up itself.
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_TRUE(view.scripts[0].contains("CRISP_RUNTIME_CONFIG"));
  EXPECT_TRUE(view.scripts[0].contains("s.src = \"https://chat.test/l.js\";"));
  view.answer(true, true);
  EXPECT_EQ(chat.state(), LoadState::loading) << "until the page calls onLoad";
  view.call("onLoad");
  EXPECT_EQ(chat.state(), LoadState::loaded);
  // Longer than the 30-second loading limit, which must no longer turn a loaded chat into an
  // error.
  advance(60s);
  EXPECT_EQ(chat.state(), LoadState::loaded);
  // A later load of a page already set up needs no script.
  view.load(kEmbed);
  // The same question is answered with true this time, so no set-up script may follow.
  view.answer(true, true);
  EXPECT_TRUE(view.scripts.empty());
  // The logs name the service's origin, never the website id.
  ASSERT_FALSE(logs.empty());
  for (const std::string& line : logs) EXPECT_EQ(line.find("site-1"), std::string::npos) << line;
}

// Each case ends in the error state by another route; the table holds the steps and the message
// each must leave.
TEST_F(WebChatTest, CrispFailuresOfItsScriptsAndOfOnLoad) {
  struct Case {
    const char* name;
    std::function<void(CrispChat&, FakeView&)> act;
    QString error;
  };
  // The script timeout of 10 seconds is shorter than the 30-second loading limit, so a silent
  // script is reported as such. The limit itself catches a page that never calls onLoad as well as
  // one that never finishes loading.
  const Case cases[] = {
      {"script throws", [](CrispChat&, FakeView& v) { v.load(kEmbed); v.answer(false, "ReferenceError: x"); },
       "加载失败: ReferenceError: x"},
      {"script silent", [this](CrispChat&, FakeView& v) { v.load(kEmbed); advance(WebChat::kScriptTimeout); },
       "加载失败: 脚本无响应"},
      {"no onLoad", [this](CrispChat&, FakeView& v) { v.load(kEmbed); v.answer(true, false); v.answer(true, true); advance(30s); },
       "加载失败: 加载超时 (30 秒)"},
      {"page never loads", [this](CrispChat&, FakeView&) { advance(30s); }, "加载失败: 加载超时 (30 秒)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrispChat chat("site-1", {});
    FakeView view(chat);
    chat.start();
    c.act(chat, view);
    EXPECT_EQ(chat.state(), LoadState::error);
    EXPECT_EQ(chat.errorMessage(), c.error);
    // Each route counts as one failure, so the count is 1 and the label names the second attempt.
    EXPECT_EQ(chat.retryLabel(), "重试 (2/3)");
  }
}

TEST_F(WebChatTest, TheCrispPageReadsTheWebsiteId) {
  struct Case {
    const char* name;
    std::optional<std::string> held;
    models::Result<std::string> fetched;
    QString error;
    QString id;
  };
  // In the first case the fetch would fail, so success shows that a held id is enough. An empty
  // held id counts as none and leads to the fetch, while an empty fetched id is an error.
  const Case cases[] = {
      {"held", "site-1", models::Result<std::string>::error("unused"), "", "site-1"},
      {"fetched", "", std::string("site-2"), "", "site-2"},
      {"fetch failed", std::nullopt, models::Result<std::string>::error("所有配置源都失败"), "Loading failed: 所有配置源都失败", ""},
      {"fetched empty", std::nullopt, std::string(), "Loading failed: No found subscription", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.held = c.held;
    config.fetched = c.fetched;
    CrispPage page({});
    page.initCrisp();
    testing::settle();
    EXPECT_EQ(page.errorMessage(), c.error);
    // The id is read back from the start address, as website_id=site-1 for example; without a chat
    // both sides are empty.
    EXPECT_EQ(page.chat() ? page.chat()->startUrl().query() : QString(), c.id.isEmpty() ? "" : "website_id=" + c.id);
  }
  // Retry reads it again; the error stays until the outcome.
  CrispPage page({});
  // The last case left nothing held and an empty fetch, so this first read fails and the second
  // one below has an error to clear.
  page.initCrisp();
  testing::settle();
  config.fetched = std::string("site-3");
  page.initCrisp();
  testing::settle();
  EXPECT_FALSE(page.hasError());
  ASSERT_TRUE(page.chat());
  EXPECT_EQ(page.chat()->state(), LoadState::loading);
}

TEST_F(WebChatTest, ChatwootLoadsTheSdkAndHandsItsErrorsToThePage) {
  ChatAccount a;
  a.user = models::UserInfo{.email = "ann@example.test"};
  ChatwootPage page("https://cw.test", "tok/1", a);
  ASSERT_TRUE(page.chat());
  FakeView view(*page.chat());
  EXPECT_TRUE(page.chat()->loading());
  view.load(QUrl("about:blank"));
  // As with Crisp, false means the page is not set up yet and brings the script checked below.
  view.answer(true, false);
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_TRUE(view.scripts[0].contains("const baseUrl = \"https://cw.test\";"));
  EXPECT_TRUE(view.scripts[0].contains("const websiteToken = \"tok/1\";"));
  // The name is the part of the email before the @, unlike Crisp, which sends the whole address.
  EXPECT_TRUE(view.scripts[0].contains("\"name\":\"ann\""));
  view.answer(true, true);
  view.call("onChatwootReady");
  EXPECT_FALSE(page.chat()->loading());
  EXPECT_FALSE(page.chat()->errorShown());
  // The SDK failing inside the page: the page's own error view.
  view.call("onError", R"(["Chatwoot SDK 脚本加载失败"])");
  EXPECT_EQ(page.errorMessage(), "Chatwoot SDK 脚本加载失败");
  // The page gives up its chat when it takes over the error, so the chat must be fetched again
  // after a retry.
  EXPECT_EQ(page.chat(), nullptr);
  testing::settle();
  page.retry();
  ASSERT_TRUE(page.chat());
  EXPECT_FALSE(page.hasError());
  EXPECT_TRUE(page.chat()->loading());
  // The retry builds a new chat, which starts with no failures counted.
  EXPECT_EQ(page.chat()->retryCount(), 0);
}

TEST_F(WebChatTest, OpenChatPushesThePageThatTakesTheTarget) {
  // Records the routes pushed and the number of pops, and answers true to the rest.
  struct Nav final : common::Navigator {
    bool pushNamed(const QString& r) override { return pushed.append(r), true; }
    bool replaceAll(const QString&) override { return true; }
    bool canPop() const override { return true; }
    void pop() override { ++pops; }
    bool maybePop() override { return true; }
    QStringList pushed;
    int pops = 0;
  } nav;
  chatServices().navigator = &nav;
  config.held = "site-1";
  const std::pair<ChatTarget, QString> cases[] = {
      {ChatTarget{.kind = ChatTarget::Kind::crisp}, "crisp"},
      {ChatTarget{.kind = ChatTarget::Kind::chatwoot, .baseUrl = "https://cw.test", .websiteToken = "t"}, "chatwoot"},
      {ChatTarget{.kind = ChatTarget::Kind::salesmartly, .url = "https://sm.test/"}, "salesmartly"},
  };
  // Each target is taken by the page built right after openChat(), so the next round starts with
  // none waiting.
  for (const auto& [target, kind] : cases) {
    openChat(target);
    ChatPage page;
    EXPECT_EQ(page.kind(), kind);
    EXPECT_NE(page.page(), nullptr);
    page.back();
  }
  // All three kinds use the same route; which chat to show travels in the stored target, not in
  // the route.
  EXPECT_EQ(nav.pushed, QStringList(3, "/customer_service"));
  EXPECT_EQ(nav.pops, 3);
  ChatPage none;
  EXPECT_EQ(none.kind(), "") << "the target is taken once";
}

}  // namespace
}  // namespace app::chat
