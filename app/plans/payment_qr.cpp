/*
 * Draws payment content as a QR image and hands it to QML by number. paymentQrSource stores the
 * content in a process-wide table and returns an address ending in its number; when QML loads that
 * address, the provider looks the number up and draws the code. A mutex guards the table, so
 * storing and loading may happen on different threads.
 */
#include "app/plans/payment_qr.h"

#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QQmlEngine>

#include <qrencode.h>

#include <memory>

namespace app::plans {

namespace {

constexpr int kMargin = 8;

struct Contents {
  QMutex mutex;
  QHash<QString, QByteArray> byId;
  quint64 next = 1;
};

Contents& contents() {
  static Contents c;
  return c;
}

}  // namespace

QImage paymentQrImage(const QByteArray& content, int scale) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(content.size()), reinterpret_cast<const unsigned char*>(content.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  const int modules = code->width;
  const int side = modules * scale + 2 * kMargin;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // libqrencode keeps dark or light in the lowest bit; the higher bits describe the module's
      // role and must be masked off.
      if (code->data[y * modules + x] & 1) p.fillRect(kMargin + x * scale, kMargin + y * scale, scale, scale, Qt::black);
    }
  }
  return image;
}

QString paymentQrSource(const QByteArray& content) {
  Contents& c = contents();
  QMutexLocker lock(&c.mutex);
  const QString id = QString::number(c.next++);
  c.byId.insert(id, content);
  return QStringLiteral("image://paymentqr/") + id;
}

QImage PaymentQrProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  QByteArray content;
  {
    Contents& c = contents();
    QMutexLocker lock(&c.mutex);
    content = c.byId.value(id);
  }
  int scale = 6;
  QImage image = paymentQrImage(content, 1);
  if (!image.isNull() && requestedSize.width() > 0) {
    // The margin does not grow with the scale. For 21 modules and a requested width of 200, (200 -
    // 16) / 21 gives scale 8 and an image 184 points wide.
    scale = std::max(1, (requestedSize.width() - 2 * kMargin) / (image.width() - 2 * kMargin));
  }
  image = paymentQrImage(content, scale);
  if (size) *size = image.size();
  return image;
}

void installPaymentQr(QQmlEngine& engine) {
  if (!engine.imageProvider(QStringLiteral("paymentqr"))) engine.addImageProvider(QStringLiteral("paymentqr"), new PaymentQrProvider);
}

}  // namespace app::plans
