/*
 * Measures how long decoding one large PNG takes and how many bytes the result holds, once at full
 * size and once reduced while decoding. Both runs share one encoded picture, so only the asked
 * size differs.
 */
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include "app/home/image_loader.h"

namespace {

// A promotional picture of 4000 x 3000, encoded once.
const QByteArray& bigPng() {
  static const QByteArray bytes = [] {
    QImage image(4000, 3000, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 4000, 3000);
    g.setColorAt(0, Qt::darkBlue);
    g.setColorAt(1, Qt::yellow);
    p.fillRect(image.rect(), g);
    p.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
  }();
  return bytes;
}

// Decoding at twice the banner's height (180) against full size: the bitmap
// kept is reported as `kept_bytes`.
void BM_DecodeBigPng(benchmark::State& state) {
  // Static because QGuiApplication keeps references to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
  // An argument of 0 asks for full size; 360 leaves the width free, so 4000 x 3000 becomes 480 x
  // 360.
  const QSize asked = state.range(0) == 0 ? QSize() : QSize(0, int(state.range(0)));
  qint64 kept = 0;
  for (auto _ : state) {
    QString error;
    const QImage image = app::home::decodeImage(bigPng(), asked, 256, &error);
    kept = image.sizeInBytes();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept_bytes"] = double(kept);
}
BENCHMARK(BM_DecodeBigPng)->Arg(0)->Arg(360)->Unit(benchmark::kMillisecond);

}  // namespace
