// The work behind the notice centre's and the conversation's frames: the
// style table and one HTML body with images rendered (a card expanding), 200
// of them (every card expanded), and a conversation of 1,000 messages read
// and turned into the rows the list shows.

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <nlohmann/json.hpp>

#include "app/home/notice_renderer.h"
#include "app/models/ticket.h"
#include "app/support/formats.h"
#include "app/support/notice_page_controller.h"

namespace {

// Made at the first call and kept until the process ends. The argument count and array are static
// because Qt refers to them for as long as the application object lives.
QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "support_bench";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = new QGuiApplication(argc, argv);
  return *a;
}

// The number goes into the heading, the link and both image names, so no two of the 200 bodies are
// equal.
QString htmlBody(int i) {
  return QStringLiteral("<h2>Notice %1</h2><p>Two regions were added. <strong>Update</strong> your profile, see "
                        "<a href=\"https://help.example.test/%1\">the guide</a>.</p>"
                        "<img src=\"http://127.0.0.1:1/inline-%1.png\" alt=\"map\"><p>Old nodes stay.</p>"
                        "<img src=\"http://127.0.0.1:1/missing-%1.png\">")
      .arg(i);
}

app::home::NoticeStyles styles() {
  return app::home::noticeStylesFrom(
      app::support::NoticePageController::contentStyles(Qt::black, Qt::blue, 0, 22, 16));
}

// The table and the body are built before the loop, so only the rendering is timed.
void BM_ExpandOneHtmlNotice(benchmark::State& state) {
  app();
  const auto table = styles();
  const QString body = htmlBody(1);
  // Keeps the compiler from dropping a result that nothing reads.
  for (auto _ : state) benchmark::DoNotOptimize(app::home::renderNotice(body, table));
}
BENCHMARK(BM_ExpandOneHtmlNotice);

// One iteration renders all 200 bodies, so the reported time is for the whole set and not for one
// card.
void BM_Render200HtmlNotices(benchmark::State& state) {
  app();
  const auto table = styles();
  std::vector<QString> bodies;
  for (int i = 0; i < 200; ++i) bodies.push_back(htmlBody(i));
  for (auto _ : state)
    for (const QString& b : bodies) benchmark::DoNotOptimize(app::home::renderNotice(b, table));
}
BENCHMARK(BM_Render200HtmlNotices)->Unit(benchmark::kMillisecond);

// The JSON value is built once outside the loop; each iteration reads it into the model and makes
// the time text of every message.
void BM_Conversation1000Messages(benchmark::State& state) {
  nlohmann::ordered_json ticket = {{"id", 1}, {"subject", "s"}, {"created_at", 1765900000}};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Times run one second apart and the sender alternates, beginning with the user's own message.
  for (int i = 0; i < 1000; ++i)
    list.push_back({{"message", "message number " + std::to_string(i)}, {"created_at", 1765900000 + i}, {"is_me", i % 2 == 0}});
  ticket["message"] = list;
  for (auto _ : state) {
    auto t = app::models::Ticket::fromJson(ticket);
    std::size_t rows = 0;
    // Every time here is above 0, so `detailTime` formats a real date each time. Summing the
    // lengths makes the loop depend on each text.
    for (const auto& m : *t->messages) rows += app::support::detailTime(m.createdAt).size() + m.message.size();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_Conversation1000Messages)->Unit(benchmark::kMillisecond);

}  // namespace
