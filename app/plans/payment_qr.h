#pragma once

// The payment dialog's QR code: the content encoded in 8-bit mode with the
// smallest version that holds it, drawn dark on white with an 8-point
// margin, and served to QML by an image provider under "image://paymentqr/<id>"
// so the content never travels in an address.

#include <QByteArray>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>

class QQmlEngine;

namespace app::plans {

/// The code drawn `scale` points per module; a null image when no version holds the content.
QImage paymentQrImage(const QByteArray& content, int scale = 6);

/// Keeps `content` for the provider and answers the image's address.
QString paymentQrSource(const QByteArray& content);

class PaymentQrProvider final : public QQuickImageProvider {
 public:
  PaymentQrProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

/// Installs the provider on `engine` once.
void installPaymentQr(QQmlEngine& engine);

}  // namespace app::plans
