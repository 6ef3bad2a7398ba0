#pragma once

// The one loader of pictures named by the panel or the remote configuration
// (link icons, banners, notice images): http and https only, redirects too
// (at most three), a byte bound checked while downloading, a time-out, a
// bounded disk cache, and decoding off the event loop at the size the view
// asks for, under an allocation bound. Views reach it through `LoadedImage`
// (Quarn.HomeKit) and draw what it decoded through the image provider
// "image://loaded/<key>".
//
//   ImageLoader& loader = imageLoader();
//   const QString key = loader.load(QUrl("https://cdn.example/banner.png"), {0, 360});
//   connect(&loader, &ImageLoader::changed, ctx, [&](const QString& k) {
//     if (k == key && loader.progress(key).status == ImageLoader::Status::ready) use(loader.image(key));
//   });

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickImageProvider>
#include <QSize>
#include <QUrl>

#include <chrono>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QQmlEngine;

namespace app::home {

struct ImageLoaderOptions {
  /// A reply larger than this (announced or received) fails.
  qint64 maxBytes = 8 * 1024 * 1024;
  /// A transfer silent for this long fails.
  std::chrono::milliseconds timeout{15000};
  int maxRedirects = 3;
  /// The disk cache's directory and bound; an empty directory keeps no disk cache.
  QString cacheDirectory;
  qint64 diskCacheBytes = 64 * 1024 * 1024;
  /// Decoded pictures kept in memory for the views, in bytes.
  qint64 memoryBytes = 96 * 1024 * 1024;
  /// The largest full-size bitmap a decoder may allocate, in megabytes.
  int allocationLimitMb = 128;
};

/// The size a picture is decoded at: within `asked` when both sides are
/// given (covering it, aspect kept, so a view can crop to fill), at the one
/// side given (the other following the aspect), else at full size. Never enlarged.
QSize decodeSizeFor(QSize full, QSize asked);

/// Decodes `bytes` at `decodeSizeFor(full, asked)`; a null image and `error`
/// set when it is not a picture or larger than the allocation bound.
QImage decodeImage(const QByteArray& bytes, QSize asked, int allocationLimitMb, QString* error);

class ImageLoader final : public QObject {
  Q_OBJECT

 public:
  enum class Status { loading, ready, failed };
  struct Progress {
    Status status = Status::loading;
    qint64 received = 0;
    qint64 total = -1;  // -1 while unknown
    QString error;
  };

  /// `network` is the manager to fetch through (one of the loader's own, following
  /// the process-wide proxy, when none); the disk cache is set on it.
  explicit ImageLoader(ImageLoaderOptions options, QNetworkAccessManager* network = nullptr, QObject* parent = nullptr);
  ~ImageLoader() override;

  /// Starts loading `url` for `decodeSize` (see `decodeSizeFor`) unless it is
  /// loaded or loading; returns its key. A picture that failed is tried again.
  QString load(const QUrl& url, QSize decodeSize);
  Progress progress(const QString& key) const;
  /// The decoded picture of a ready key; null otherwise.
  QImage image(const QString& key) const;
  const ImageLoaderOptions& options() const { return options_; }
  /// The time-out of later fetches (tests shorten the app's).
  void setTimeout(std::chrono::milliseconds timeout) { options_.timeout = timeout; }

 signals:
  /// The progress of `key` moved (bytes, or its status).
  void changed(const QString& key);

 private:
  struct Entry {
    QUrl url;
    QSize size;
    Progress progress;
    QPointer<QNetworkReply> reply;
  };
  void fetch(const QString& key);
  void fail(const QString& key, const QString& error);
  void decoded(const QString& key, QImage image, const QString& error);

  ImageLoaderOptions options_;
  QNetworkAccessManager* network_;
  QHash<QString, Entry> entries_;
  QCache<QString, QImage> images_;
};

/// The app's loader, made on first use (disk cache under the cache location).
ImageLoader& imageLoader();

/// A picture for a view: set `url` and `decodeSize`; `source` is the address
/// of the decoded picture for an `Image` once `status` is ready.
class LoadedImage : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(QSize decodeSize READ decodeSize WRITE setDecodeSize NOTIFY urlChanged)
  Q_PROPERTY(int status READ status NOTIFY changed)
  Q_PROPERTY(qint64 bytesReceived READ bytesReceived NOTIFY changed)
  Q_PROPERTY(qint64 bytesTotal READ bytesTotal NOTIFY changed)
  Q_PROPERTY(QString source READ source NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // Ready and without an alpha channel: drawn over the whole of its box.
  Q_PROPERTY(bool opaque READ opaque NOTIFY changed)

 public:
  enum StatusValue { Null = 0, Loading = 1, Ready = 2, Failed = 3 };
  Q_ENUM(StatusValue)

  explicit LoadedImage(QObject* parent = nullptr);
  /// Loads through `loader` in place of the app's.
  void setLoader(ImageLoader* loader);

  const QString& url() const { return url_; }
  void setUrl(const QString& url);
  QSize decodeSize() const { return size_; }
  void setDecodeSize(QSize size);
  int status() const { return status_; }
  qint64 bytesReceived() const { return received_; }
  qint64 bytesTotal() const { return total_; }
  QString source() const;
  const QString& error() const { return error_; }
  bool opaque() const { return opaque_; }

  // From QML, loading starts once every property is set.
  void classBegin() override { building_ = true; }
  void componentComplete() override;

 signals:
  void urlChanged();
  void changed();

 private:
  void restart();
  void follow(const QString& key);
  ImageLoader* loader();

  ImageLoader* loader_ = nullptr;
  bool building_ = false;
  QString url_;
  QSize size_;
  QString key_;
  int status_ = Null;
  qint64 received_ = 0;
  qint64 total_ = -1;
  QString error_;
  bool opaque_ = false;
  QMetaObject::Connection connection_;
};

/// Serves "image://loaded/<key>" from the app's loader.
class LoadedImageProvider final : public QQuickImageProvider {
 public:
  explicit LoadedImageProvider(ImageLoader* loader = nullptr);
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  ImageLoader* loader_;
};

/// Makes `engine` fetch nothing by itself (every network request of its own
/// fails, so neither `Image` nor rich text reaches out) and gives it the
/// loader's image provider.
void installImageAccess(QQmlEngine& engine);

}  // namespace app::home
