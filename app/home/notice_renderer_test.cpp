/*
 * Feeds small and very large notice bodies through the renderer and compares the segments as plain
 * text, looking into the markup only for a style or an address. The checks on content and style
 * call renderNotice directly and have the result at once. The last one goes through
 * NoticeRenderer, whose result comes from a worker by way of the event loop, so it has to wait.
 */
#include "app/home/notice_renderer.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "app/common/test_application.h"

namespace app::home {
namespace {

using Kind = NoticeSegment::Kind;

// "p" has no size or colour of its own, so paragraph text falls through to body's 14 pixels and
// #111111. A heading takes its own size first, and body then fills only what is still unset.
const NoticeStyles kStyles = {
    {"body", {.fontSize = 14, .color = QColor("#111111")}},
    {"a", {.color = QColor("#3050f0"), .underline = true}},
    {"p", {.marginBottom = 8}},
    {"h1", {.fontSize = 24, .weight = 700, .marginTop = 16, .marginBottom = 8}},
    {"h2", {.fontSize = 20, .weight = 700, .marginTop = 12, .marginBottom = 6}},
    {"h3", {.fontSize = 16, .weight = 700, .marginTop = 8, .marginBottom = 4}},
};

class NoticeRendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { common::keepApplication<QGuiApplication>(); }
};

QString plain(const QString& html) {
  QTextDocument d;
  // A run is a whole HTML document, so it is parsed back to get its text. Trimming hides blanks at
  // the run's edges: "Look " before an image compares as "Look".
  d.setHtml(html);
  return d.toPlainText().trimmed();
}

/// The segments as "text:<plain text>" and "image:<src>|<alt>".
std::vector<std::string> shape(const std::vector<NoticeSegment>& segments) {
  std::vector<std::string> out;
  for (const NoticeSegment& s : segments)
    out.push_back(s.kind == Kind::text ? "text:" + plain(s.html).toStdString()
                                       : "image:" + s.src.toStdString() + "|" + s.alt.toStdString());
  return out;
}

TEST_F(NoticeRendererTest, ReadsHtmlOrMarkdownAndCutsAtImages) {
  struct Case {
    const char* body;
    bool html;
    std::vector<std::string> segments;
  };
  // "a < 3 and 4 > b" has no letter right after "<" and stays Markdown, while "<note" closed on
  // the next line counts as a tag. Two equal neighbouring images share one fragment of length 2
  // and must still give two entries; an image without an address gives none but still splits the
  // text.
  const std::vector<Case> cases = {
      {"<b>Bold</b> news", true, {"text:Bold news"}},
      {"<P>CAPITAL TAGS</P>", true, {"text:CAPITAL TAGS"}},
      {"a < 3 and 4 > b", false, {"text:a < 3 and 4 > b"}},
      {"see <note\n> here", true, {"text:see here"}},
      {"**Sale** at [shop](https://shop.example.test)", false, {"text:Sale at shop"}},
      {"", false, {}},
      {"<p>one</p><img alt=\"lost\"><p>two</p>", true, {"text:one", "text:two"}},
      {"<p>one</p><img src=\"\"><p>two</p>", true, {"text:one", "text:two"}},
      {"<p>one</p><img src=\"http://127.0.0.1:9/a.png\" alt=\"A\"><p>two</p>", true,
       {"text:one", "image:http://127.0.0.1:9/a.png|A", "text:two"}},
      {"<img src=\"x.png\"><img src=\"x.png\">", true, {"image:x.png|", "image:x.png|"}},
      {"Look ![pic](http://127.0.0.1:9/p.png) there", false,
       {"text:Look", "image:http://127.0.0.1:9/p.png|pic", "text:there"}},
  };
  for (const Case& c : cases) {
    NoticeRenderer r;
    r.setContent(QString::fromUtf8(c.body));
    EXPECT_EQ(r.html(), c.html) << c.body;
    EXPECT_EQ(shape(renderNotice(QString::fromUtf8(c.body), kStyles)), c.segments) << c.body;
  }
}

TEST_F(NoticeRendererTest, TheStyleTableShapesBothFormats) {
  for (const char* body : {"<h1>Title</h1><p>Go <a href=\"https://x.example.test\">there</a></p>",
                           "# Title\n\nGo [there](https://x.example.test)"}) {
    const std::vector<NoticeSegment> s = renderNotice(QString::fromUtf8(body), kStyles);
    // With no image and far fewer than 2,000 characters, heading and paragraph stay in one run, so
    // s[0] is the whole notice.
    ASSERT_EQ(s.size(), 1u) << body;
    const QString& html = s[0].html;
    EXPECT_TRUE(html.contains("font-size:24px")) << body << "\n" << html.toStdString();
    EXPECT_TRUE(html.contains("font-weight:700")) << body;
    EXPECT_TRUE(html.contains("#3050f0")) << body;
    EXPECT_TRUE(html.contains("underline")) << body;
    EXPECT_TRUE(html.contains("href=\"https://x.example.test\"")) << body;
  }
  EXPECT_EQ(noticeStyleSheet({{"body", {.fontSize = 14}}}), "body{margin:0px;padding:0px;font-size:14px}\n");
}

TEST_F(NoticeRendererTest, RunsNameNoResourceToFetch) {
  // The background picture can outlive parsing as a format property, so it must be cleared before
  // the run is written out as HTML.
  const std::vector<NoticeSegment> s = renderNotice(
      "<p style=\"background-image:url(file:///etc/passwd)\">x</p><link rel=\"stylesheet\" href=\"http://127.0.0.1:9/s.css\">"
      "<script>alert(1)</script><p>y</p>",
      kStyles);
  for (const NoticeSegment& seg : s) {
    EXPECT_FALSE(seg.html.contains("file:")) << seg.html.toStdString();
    EXPECT_FALSE(seg.html.contains("s.css"));
    EXPECT_FALSE(seg.html.contains("alert"));
  }
}

TEST_F(NoticeRendererTest, QmlMapsGiveTheSameTable) {
  const NoticeStyles s = noticeStylesFrom({{"h1", QVariantMap{{"fontSize", 24}, {"weight", 700}, {"marginTop", 16}}},
                                           {"a", QVariantMap{{"color", QColor("#3050f0")}, {"underline", true}}}});
  // Equality covers unset fields too: a key missing from the map must stay unset, not become 0.
  EXPECT_EQ(s.at("h1"), (TagStyle{.fontSize = 24, .weight = 700, .marginTop = 16}));
  EXPECT_EQ(s.at("a"), (TagStyle{.color = QColor("#3050f0"), .underline = true}));
}

QString repeated(const char* piece, int times) {
  QString out;
  for (int i = 0; i < times; ++i) out += QString::fromUtf8(piece);
  return out;
}

/// The text the runs show, in order.
QString shownText(const std::vector<NoticeSegment>& segments) {
  QString out;
  for (const NoticeSegment& s : segments)
    if (s.kind == Kind::text) out += plain(s.html);
  return out;
}

// The notices that froze the window: many styled runs in one paragraph, up
// to the size of a list reply. They render (the old renderer took minutes
// for the largest), cut to the readable length with the cut shown, in runs
// each laid out on its own.
TEST_F(NoticeRendererTest, ALongNoticeOfManyStyledRunsIsCutToTheReadableLengthInShortRuns) {
  // One repeat of the first body is 23 characters of source but 16 of text. The last body spends 8
  // characters on each x, so the 262,144 characters parsed hold 32,768 of them, still over the
  // 30,000 shown.
  struct Case {
    QString body;
    bool cut;
  } cases[] = {
      {repeated("<b>big</b> notice text ", 2000), true},      // 46 KB, 32,000 characters of text
      {repeated("<b>big</b> notice text ", 60000), true},     // 1.38 MB
      {repeated("**big** notice text ", 60000), true},        // Markdown, 1.2 MB
      {repeated("<p><b>big</b> notice text</p>", 1000), false},  // 16,000 characters in 1,000 paragraphs
      {repeated("<i>x</i>", 1 << 20), true},                  // markup beyond what is parsed
  };
  for (const Case& c : cases) {
    const std::vector<NoticeSegment> segments = renderNotice(c.body, kStyles);
    ASSERT_FALSE(segments.empty());
    const QString text = shownText(segments);
    EXPECT_LE(text.size(), kNoticeShownCharacters + 1000) << c.body.size();
    EXPECT_EQ(text.endsWith(QString::fromUtf8("…")), c.cut) << c.body.size() << ": " << text.right(20).toStdString();
    EXPECT_TRUE(text.startsWith(c.body.contains("<p>") ? "big notice text" : "big notice text big") ||
                text.startsWith("xxxx"))
        << text.left(40).toStdString();
    for (const NoticeSegment& s : segments) {
      // A long text is cut at a block start or after a blank where one is near: 125 repeats of 16
      // characters fill a run of 2,000 exactly.
      EXPECT_LE(plain(s.html).size(), kNoticeRunCharacters + 10) << c.body.size();
    }
    // The runs keep the styles: bold where the body is bold.
    if (c.body.contains("big")) {
      EXPECT_TRUE(segments[0].html.contains("font-weight:700")) << segments[0].html.left(400).toStdString();
    }
  }
}

TEST_F(NoticeRendererTest, TheQmlRendererGivesItsSegmentsFromAWorkerAndTheLastBodyWins) {
  NoticeRenderer r;
  // Attached before the first setContent, because render() emits renderingChanged at once.
  QSignalSpy done(&r, &NoticeRenderer::renderingChanged);
  r.setContent(repeated("<b>big</b> notice text ", 60000));
  EXPECT_TRUE(r.rendering());
  // The generation goes from 1 to 2, so the large body's result is dropped when it arrives.
  // Rendering is already on, so this call emits no renderingChanged.
  r.setContent("<p>the <b>second</b> notice</p>");
  // Waiting must run the event loop, which delivers the worker's result to this thread; a plain
  // sleep would leave rendering true.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !r.rendering(); }, 30000)) << "the renderer's segments";
  ASSERT_EQ(r.segments().size(), 1);
  EXPECT_EQ(plain(r.segments()[0].toMap()["html"].toString()), "the second notice");
  EXPECT_EQ(done.size(), 2) << "rendering on once, off once";
}

}  // namespace
}  // namespace app::home
