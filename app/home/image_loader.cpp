/*
 * Fetches web pictures over HTTP, decodes them on a worker thread and hands them to QML. A load is
 * keyed by address and decode size; its state sits in a hash while the bitmap sits in a
 * cost-bounded cache, so an entry can outlive its picture. Control runs from load() through
 * fetch() to the reply's signals, then to decoded() or fail(), which announce the outcome through
 * changed(). A view object follows one key at a time and turns it into an image provider address.
 * The QML engine's own network access is replaced by one that fails.
 */
#include "app/home/image_loader.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

namespace app::home {

namespace {

bool isWebScheme(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

// The size is part of the key, so one address asked for at two sizes makes two entries. The hex
// form can stand in an image provider address without escaping.
QString keyFor(const QUrl& url, QSize size) {
  QCryptographicHash hash(QCryptographicHash::Sha1);
  hash.addData(url.toEncoded());
  hash.addData(QByteArray::number(size.width()) + "x" + QByteArray::number(size.height()));
  return QString::fromLatin1(hash.result().toHex());
}

/// Every request fails at once: the QML engine's own network access.
class RefusingNetwork final : public QNetworkAccessManager {
 public:
  using QNetworkAccessManager::QNetworkAccessManager;

 protected:
  // The rewritten address has a scheme Qt has no handler for, so the base class still returns a
  // real reply, which then ends in an error. The original operation and body are dropped.
  QNetworkReply* createRequest(Operation, const QNetworkRequest& request, QIODevice*) override {
    QNetworkRequest refused(request);
    refused.setUrl(QUrl(QStringLiteral("refused:")));
    return QNetworkAccessManager::createRequest(GetOperation, refused, nullptr);
  }
};

class RefusingNetworkFactory final : public QQmlNetworkAccessManagerFactory {
 public:
  QNetworkAccessManager* create(QObject* parent) override { return new RefusingNetwork(parent); }
};

}  // namespace

QSize decodeSizeFor(QSize full, QSize asked) {
  if (!full.isValid() || full.isEmpty()) return full;
  const int w = asked.width() > 0 ? asked.width() : 0;
  const int h = asked.height() > 0 ? asked.height() : 0;
  double factor = 1;
  // The larger ratio makes the result cover the box: 4000x3000 asked at 400x400 gives max(0.1,
  // 0.133) and so 533x400. With only a height of 360 the factor is 0.12, giving 480x360.
  if (w > 0 && h > 0) factor = std::max(double(w) / full.width(), double(h) / full.height());
  else if (w > 0) factor = double(w) / full.width();
  else if (h > 0) factor = double(h) / full.height();
  if (factor >= 1) return full;
  // Rounding could bring a thin side to zero: 4000x3 at width 100 has a height of 0.075, kept at
  // 1.
  return {std::max(1, int(std::lround(full.width() * factor))), std::max(1, int(std::lround(full.height() * factor)))};
}

QImage decodeImage(const QByteArray& bytes, QSize asked, int allocationLimitMb, QString* error) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const QSize full = reader.size();
  // The decoder's own bound is process-wide; this one holds for each picture.
  if (full.isValid() && double(full.width()) * full.height() * 4 > double(allocationLimitMb) * 1024 * 1024) {
    // The bound counts four bytes a pixel on the full size, even when a smaller one was asked for.
    // At 128 MB, 8192x4096 just passes. The product is taken in double, so large sides can't
    // overflow int.
    if (error) *error = QStringLiteral("image too large: %1x%2").arg(full.width()).arg(full.height());
    return {};
  }
  // A format that doesn't tell its size beforehand is read unscaled, with only Qt's own allocation
  // limit applying.
  if (full.isValid()) {
    const QSize target = decodeSizeFor(full, asked);
    if (target != full) reader.setScaledSize(target);
  }
  QImage image = reader.read();
  if (image.isNull() && error) *error = reader.errorString();
  return image;
}

ImageLoader::ImageLoader(ImageLoaderOptions options, QNetworkAccessManager* network, QObject* parent)
    : QObject(parent), options_(std::move(options)), network_(network ? network : new QNetworkAccessManager(this)) {
  // Costs are counted in KiB, here and in decoded(); the two must use the same unit.
  images_.setMaxCost(std::max<qint64>(1, options_.memoryBytes / 1024));
  QImageReader::setAllocationLimit(options_.allocationLimitMb);
  if (!options_.cacheDirectory.isEmpty()) {
    auto* cache = new QNetworkDiskCache(network_);
    cache->setCacheDirectory(options_.cacheDirectory);
    cache->setMaximumCacheSize(options_.diskCacheBytes);
    network_->setCache(cache);
  }
}

// abort() emits finished within the call, so fail() still runs here and needs the members alive.
// Replies made by a manager passed in would otherwise outlive the loader.
ImageLoader::~ImageLoader() {
  for (Entry& e : entries_)
    if (e.reply) e.reply->abort();
}

QString ImageLoader::load(const QUrl& url, QSize decodeSize) {
  const QString key = keyFor(url, decodeSize);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    const Status s = it->progress.status;
    // A key being fetched or decoded is shared by its callers. A failed entry, or a ready one
    // whose picture was evicted, falls through and starts afresh.
    if (s == Status::loading || (s == Status::ready && images_.contains(key))) return key;
  }
  Entry& e = entries_[key];
  e.url = url;
  e.size = decodeSize;
  // Back to loading, since fail() and decoded() ignore an entry in any other state.
  e.progress = Progress{};
  fetch(key);
  return key;
}

// Eviction leaves the stored status at ready, so the cache is checked on each call and a lost
// picture reads as failed.
ImageLoader::Progress ImageLoader::progress(const QString& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return Progress{Status::failed, 0, -1, QStringLiteral("unknown image")};
  if (it->progress.status == Status::ready && !images_.contains(key))
    return Progress{Status::failed, 0, -1, QStringLiteral("image evicted")};
  return it->progress;
}

QImage ImageLoader::image(const QString& key) const {
  const QImage* image = images_.object(key);
  return image ? *image : QImage();
}

void ImageLoader::fetch(const QString& key) {
  Entry& e = entries_[key];
  if (!isWebScheme(e.url)) {
    // Queued, so that a caller connects before it hears of the failure.
    QMetaObject::invokeMethod(this, [this, key] { fail(key, QStringLiteral("unsupported address")); }, Qt::QueuedConnection);
    return;
  }
  QNetworkRequest request(e.url);
  // Under this policy the reply waits at each redirect until redirectAllowed() is emitted.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(options_.maxRedirects + 1);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
  request.setTransferTimeout(int(options_.timeout.count()));
  QNetworkReply* reply = network_->get(request);
  e.reply = reply;
  const qint64 max = options_.maxBytes;
  // Each hop stays on the web and within the count (counted here: Qt lets one more through).
  connect(reply, &QNetworkReply::redirected, reply, [reply, hops = 0, most = options_.maxRedirects](const QUrl& to) mutable {
    // With a limit of 3, the fourth hop aborts. The count lives in the lambda, so each reply has
    // its own.
    if (isWebScheme(to) && ++hops <= most) emit reply->redirectAllowed();
    else reply->abort();
  });
  // Past the bound the reply is dropped at once, whatever it announced.
  auto refuse = [this, key, reply, max] {
    // Disconnecting comes first: abort() emits finished, whose handler would otherwise record a
    // cancellation before the size error. That handler also won't delete the reply then, so it is
    // done here.
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    fail(key, QStringLiteral("image larger than %1 bytes").arg(max));
  };
  connect(reply, &QNetworkReply::metaDataChanged, this, [reply, max, refuse] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > max) refuse();
  });
  connect(reply, &QNetworkReply::downloadProgress, this, [this, key, max, refuse](qint64 received, qint64 total) {
    // An unknown total arrives as -1 and passes, leaving the received count to enforce the bound.
    if (received > max || total > max) {
      refuse();
      return;
    }
    Entry& e = entries_[key];
    e.progress.received = received;
    e.progress.total = total > 0 ? total : -1;
    emit changed(key);
  });
  connect(reply, &QNetworkReply::finished, this, [this, key, reply] {
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
      fail(key, reply->error() == QNetworkReply::OperationCanceledError ? QStringLiteral("timed out or cancelled")
                                                                         : reply->errorString());
      return;
    }
    // A reply without an HTTP status reads as 0 and is let through; other successes, such as 204,
    // fail.
    if (status != 0 && status != 200) {
      fail(key, QStringLiteral("status %1").arg(status));
      return;
    }
    const QByteArray bytes = reply->readAll();
    const QSize asked = entries_[key].size;
    const int limit = options_.allocationLimitMb;
    // The worker gets copies only and touches no member. The continuation runs in the loader's
    // thread, and the entry stays loading until then.
    QtConcurrent::run([bytes, asked, limit] {
      QString error;
      QImage image = decodeImage(bytes, asked, limit, &error);
      return std::make_pair(image, error);
    }).then(this, [this, key](const std::pair<QImage, QString>& r) { decoded(key, r.first, r.second); });
  });
}

void ImageLoader::fail(const QString& key, const QString& error) {
  Entry& e = entries_[key];
  // The first outcome wins; a later one changes nothing and emits nothing.
  if (e.progress.status != Status::loading) return;
  e.progress.status = Status::failed;
  e.progress.error = error;
  e.reply = nullptr;
  emit changed(key);
}

void ImageLoader::decoded(const QString& key, QImage image, const QString& error) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->progress.status != Status::loading) return;
  if (image.isNull()) {
    fail(key, error.isEmpty() ? QStringLiteral("not an image") : error);
    return;
  }
  const qint64 cost = std::max<qint64>(1, image.sizeInBytes() / 1024);
  // The cache owns the picture and deletes it at once if its cost exceeds the whole budget, hence
  // the check that follows. The cost must be taken before the move empties the image.
  images_.insert(key, new QImage(std::move(image)), cost);
  it->progress.status = images_.contains(key) ? Status::ready : Status::failed;
  if (it->progress.status == Status::failed) it->progress.error = QStringLiteral("image too large to keep");
  emit changed(key);
}

ImageLoader& imageLoader() {
  // Never deleted, so its destructor doesn't run at exit.
  static ImageLoader* loader = [] {
    ImageLoaderOptions o;
    const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!base.isEmpty()) o.cacheDirectory = base + QStringLiteral("/images");
    return new ImageLoader(o);
  }();
  return *loader;
}

LoadedImage::LoadedImage(QObject* parent) : QObject(parent) {}

void LoadedImage::setLoader(ImageLoader* loader) {
  loader_ = loader;
  restart();
}

ImageLoader* LoadedImage::loader() { return loader_ ? loader_ : &imageLoader(); }

void LoadedImage::setUrl(const QString& url) {
  // Setting the same address again does not retry a failed picture.
  if (url == url_) return;
  url_ = url;
  emit urlChanged();
  restart();
}

void LoadedImage::setDecodeSize(QSize size) {
  if (size == size_) return;
  size_ = size;
  emit urlChanged();
  restart();
}

QString LoadedImage::source() const {
  return status_ == Ready ? QStringLiteral("image://loaded/") + key_ : QString();
}

void LoadedImage::componentComplete() {
  // Must be cleared first, or restart() would return without loading.
  building_ = false;
  restart();
}

void LoadedImage::restart() {
  if (building_) return;
  // Drops the previous connection, which may belong to another loader, so that repeated restarts
  // don't stack up handlers.
  QObject::disconnect(connection_);
  key_.clear();
  received_ = 0;
  total_ = -1;
  error_.clear();
  opaque_ = false;
  if (url_.isEmpty()) {
    status_ = Null;
    emit changed();
    return;
  }
  ImageLoader* l = loader();
  connection_ = connect(l, &ImageLoader::changed, this, [this](const QString& key) {
    if (key == key_) follow(key);
  });
  key_ = l->load(QUrl(url_), size_);
  // A picture already loaded emits no signal, so its state is read once here.
  follow(key_);
}

void LoadedImage::follow(const QString& key) {
  const ImageLoader::Progress p = loader()->progress(key);
  received_ = p.received;
  total_ = p.total;
  error_ = p.error;
  status_ = p.status == ImageLoader::Status::ready ? Ready : p.status == ImageLoader::Status::failed ? Failed : Loading;
  if (status_ == Ready) {
    const QImage image = loader()->image(key);
    opaque_ = !image.isNull() && !image.hasAlphaChannel();
  } else {
    opaque_ = false;
  }
  emit changed();
}

LoadedImageProvider::LoadedImageProvider(ImageLoader* loader)
    : QQuickImageProvider(QQuickImageProvider::Image), loader_(loader) {}

// The requested size is ignored, as the picture was already scaled when decoded. An unknown or
// evicted key yields a null image.
QImage LoadedImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  const QImage image = (loader_ ? loader_ : &imageLoader())->image(id);
  if (size) *size = image.size();
  return image;
}

void installImageAccess(QQmlEngine& engine) {
  // The engine doesn't take ownership of the factory, so it is static and shared by all engines.
  static RefusingNetworkFactory factory;
  engine.setNetworkAccessManagerFactory(&factory);
  // The engine owns the provider; the check keeps a second call from replacing it.
  if (!engine.imageProvider(QStringLiteral("loaded"))) engine.addImageProvider(QStringLiteral("loaded"), new LoadedImageProvider);
}

}  // namespace app::home
