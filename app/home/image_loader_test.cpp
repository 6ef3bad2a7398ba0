/*
 * Checks picture loading from the size arithmetic up to the view object and the image provider.
 * The first tests call the decode functions directly; the others run an ImageLoader against a
 * local HTTP server whose answer depends only on the requested path. Loading is asynchronous, so a
 * test starts a load, pumps the event loop until the status leaves loading or 5 s pass, and then
 * reads the result. The server's request list shows whether the network was used, which is how
 * refused addresses, joined loads and cache hits are told from a plain fetch.
 */
#include "app/home/image_loader.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/common/test_application.h"
#include "app/testing/http_server.h"

namespace app::home {
namespace {

using namespace std::chrono_literals;

// Encodes a plain one-colour picture in memory. The format decides whether the PNG carries an
// alpha channel, which the opacity test relies on.
QByteArray png(int w, int h, QImage::Format format = QImage::Format_RGB32, QColor fill = Qt::red) {
  QImage image(w, h, format);
  image.fill(fill);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

/// Waits until `key` leaves loading (at most 5 s).
ImageLoader::Progress settled(ImageLoader& loader, const QString& key) {
  QElapsedTimer t;
  t.start();
  while (loader.progress(key).status == ImageLoader::Status::loading && t.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Read afresh after the loop: when the 5 s run out this still says loading, and the caller's
  // status check then fails instead of the test hanging.
  return loader.progress(key);
}

// With both sides asked, the larger of the two ratios wins: for 4000 x 3000 into 96 x 96 they are
// 0.024 and 0.032, and 0.032 gives 128 x 96. A side of 0 is free and follows the other one, so a
// height of 360 gives a width of 480.
TEST(DecodeSizeTest, CoversBothSidesOrFollowsTheOneGivenAndNeverEnlarges) {
  const std::vector<std::tuple<QSize, QSize, QSize>> cases = {
      {{4000, 3000}, {96, 96}, {128, 96}},    // covers the square, to be cropped
      {{3000, 4000}, {96, 96}, {96, 128}},
      {{4000, 3000}, {0, 360}, {480, 360}},   // the banner: twice its height, width free
      {{4000, 3000}, {800, 0}, {800, 600}},
      {{4000, 3000}, {}, {4000, 3000}},       // nothing asked: full size
      {{50, 40}, {96, 96}, {50, 40}},         // never enlarged
  };
  for (const auto& [full, asked, want] : cases) EXPECT_EQ(decodeSizeFor(full, asked), want) << full.width() << "x" << full.height();
}

TEST(DecodeImageTest, RefusesWhatIsNoPictureOrAboveTheAllocationBound) {
  QString error;
  // Only the height is asked, so 400 x 300 shrinks by five to 80 x 60.
  EXPECT_EQ(decodeImage(png(400, 300), {0, 60}, 16, &error).size(), QSize(80, 60));
  EXPECT_TRUE(decodeImage("not a picture", {}, 16, &error).isNull());
  // A refusal must also give a reason, not just a null image.
  EXPECT_FALSE(error.isEmpty());
  // 3000 x 3000 x 4 bytes is above 16 MB, even when a smaller size is asked.
  error.clear();
  EXPECT_TRUE(decodeImage(png(3000, 3000), {96, 96}, 16, &error).isNull());
  EXPECT_TRUE(error.contains("too large")) << error.toStdString();
}

class ImageLoaderTest : public ::testing::Test {
 protected:
  // The handler captures `this` but is only stored here; requests arrive later, once the fixture
  // is built.
  ImageLoaderTest()
      : server_([this](const app::testing::ServedRequest& r) { return answer(r); }) {
    // A proxy set on the machine must not come between the loader and the local server, or the
    // request counts would mean nothing.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  }
  // Picks the reply by path. Returning nullopt sends no answer, so a load of /hang.png can only
  // end through the 300 ms timeout.
  std::optional<QByteArray> answer(const app::testing::ServedRequest& r) {
    const QByteArray path = r.target;
    if (path == "/clear.png")
      return app::testing::HttpServer::reply(200, png(40, 30, QImage::Format_ARGB32, QColor(255, 0, 0, 128)), "");
    if (path == "/ok.png") return app::testing::HttpServer::reply(200, png(40, 30), "Cache-Control: max-age=3600\r\n");
    if (path == "/missing.png") return app::testing::HttpServer::reply(404, "no");
    if (path == "/hang.png") return std::nullopt;
    // 5000 bytes against the limit of 4096 set in options(), so this body is over the bound.
    if (path == "/big.png") return app::testing::HttpServer::reply(200, QByteArray(5000, 'x'));
    // No length announced: the bound is met while receiving.
    if (path == "/stream.png") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + QByteArray(5000, 'x');
    if (path == "/text.png") return app::testing::HttpServer::reply(200, "hello");
    if (path == "/to-file") return app::testing::HttpServer::reply(302, "", "Location: file:///etc/passwd\r\n");
    if (path == "/to-ok") return app::testing::HttpServer::reply(302, "", "Location: /ok.png\r\n");
    // Each redirect adds an x to the path, so the requests of one chain can be told apart: /loop,
    // /loopx, /loopxx and so on.
    if (path.startsWith("/loop")) return app::testing::HttpServer::reply(302, "", "Location: " + path + "x\r\n");
    return app::testing::HttpServer::reply(500, "");
  }
  ImageLoaderOptions options(QString cache = {}) {
    ImageLoaderOptions o;
    // Small enough for a 5000-byte body to break the limit, yet large enough for the 40 x 30 test
    // pictures.
    o.maxBytes = 4096;
    o.timeout = 300ms;
    o.cacheDirectory = cache;
    return o;
  }
  // Declared before the server, so the application object exists first and is destroyed after it.
  common::TestApplication qt_;
  app::testing::HttpServer server_;
};

TEST_F(ImageLoaderTest, LoadsOnlyBoundedWebPictures) {
  struct Case {
    QString url;
    ImageLoader::Status status;
    bool reaches;  // the server is asked
  };
  const QString base = server_.url("").toString();
  // The cases that must not reach the server come first: a load that gives
  // up on a redirect loop can settle while its last request is still on its
  // way, and the server would then see it during the next case.
  const std::vector<Case> cases = {
      {"file:///etc/hostname", ImageLoader::Status::failed, false},
      {"ftp://127.0.0.1/x.png", ImageLoader::Status::failed, false},
      {"javascript:alert(1)", ImageLoader::Status::failed, false},
      {base + "/ok.png", ImageLoader::Status::ready, true},
      {base + "/to-ok", ImageLoader::Status::ready, true},
      {base + "/missing.png", ImageLoader::Status::failed, true},
      {base + "/hang.png", ImageLoader::Status::failed, true},
      {base + "/big.png", ImageLoader::Status::failed, true},
      {base + "/stream.png", ImageLoader::Status::failed, true},
      {base + "/text.png", ImageLoader::Status::failed, true},
      {base + "/to-file", ImageLoader::Status::failed, true},
      {base + "/loop", ImageLoader::Status::failed, true},  // three redirects followed, the fourth refused
  };
  // A new loader for each case, so no result held in memory by an earlier one can answer for the
  // server.
  for (const Case& c : cases) {
    ImageLoader loader(options());
    // The server's list grows over the whole test, so a case is judged by whether the count rose,
    // not by the count itself.
    const std::size_t before = server_.requests().size();
    const ImageLoader::Progress p = settled(loader, loader.load(QUrl(c.url), {}));
    EXPECT_EQ(p.status, c.status) << c.url.toStdString() << " " << p.error.toStdString();
    EXPECT_EQ(server_.requests().size() > before, c.reaches) << c.url.toStdString();
    if (c.status == ImageLoader::Status::failed) {
      EXPECT_FALSE(p.error.isEmpty()) << c.url.toStdString();
    }
  }
  // /loop is the first request and /loopx to /loopxxx are the three redirects followed; /loopxxxx
  // would be the fourth, which must not be asked for.
  for (const app::testing::ServedRequest& r : server_.requests()) EXPECT_NE(r.target, "/loopxxxx");
}

TEST_F(ImageLoaderTest, FetchesOnceDecodesAtTheAskedSizeAndReportsBytes) {
  ImageLoader loader(options());
  std::vector<ImageLoader::Progress> seen;
  const QUrl url = server_.url("/ok.png");
  const QString key = loader.load(url, {0, 15});
  // Connected after load() but before events are processed again, so the states recorded are those
  // reported while the reply comes in.
  QObject::connect(&loader, &ImageLoader::changed, [&](const QString& k) {
    if (k == key) seen.push_back(loader.progress(k));
  });
  EXPECT_EQ(loader.load(url, {0, 15}), key);  // joins the load in flight
  ASSERT_EQ(settled(loader, key).status, ImageLoader::Status::ready);
  // Half of 30 is the asked height, and the free width follows from 40 to 20.
  EXPECT_EQ(loader.image(key).size(), QSize(20, 15));
  EXPECT_EQ(loader.load(url, {0, 15}), key);  // ready: nothing fetched again
  EXPECT_EQ(server_.requests().size(), 1u);
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front().received, 0);
  // The total is the length of the encoded file, not of the decoded bitmap; encoding the same
  // picture again gives the same length.
  EXPECT_EQ(seen.front().total, png(40, 30).size());
  // Another decode size is its own picture.
  EXPECT_NE(loader.load(url, {}), key);
}

TEST_F(ImageLoaderTest, TheDiskCacheServesALaterRun) {
  QTemporaryDir dir;
  const QUrl url = server_.url("/ok.png");
  {
    // The block ends the first loader before the second starts, so the second can share nothing
    // with it but the directory.
    ImageLoader first(options(dir.path()));
    ASSERT_EQ(settled(first, first.load(url, {})).status, ImageLoader::Status::ready);
  }
  ImageLoader second(options(dir.path()));
  EXPECT_EQ(settled(second, second.load(url, {})).status, ImageLoader::Status::ready);
  // Still one request: the reply's max-age of 3600 s lets the second loader use the stored copy
  // without asking the server.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ImageLoaderTest, ALoadedImageGivesItsSourceOnceReady) {
  ImageLoader loader(options());
  LoadedImage view;
  view.setLoader(&loader);
  EXPECT_EQ(view.status(), LoadedImage::Null);
  view.setUrl(server_.url("/ok.png").toString());
  EXPECT_EQ(view.status(), LoadedImage::Loading);
  // No source is given while loading, so nothing can ask the provider for a picture that is not
  // there yet.
  EXPECT_TRUE(view.source().isEmpty());
  QElapsedTimer t;
  t.start();
  while (view.status() == LoadedImage::Loading && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_EQ(view.status(), LoadedImage::Ready);
  ASSERT_TRUE(view.source().startsWith("image://loaded/"));
  LoadedImageProvider provider(&loader);
  QSize size;
  EXPECT_EQ(provider.requestImage(view.source().mid(15), &size, {}).size(), QSize(40, 30));
  // The same view is reused, so the source of the earlier picture must be gone once the new
  // address fails.
  view.setUrl(server_.url("/missing.png").toString());
  t.restart();
  while (view.status() == LoadedImage::Loading && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(view.status(), LoadedImage::Failed);
  EXPECT_TRUE(view.source().isEmpty());
}

// Opaque only once ready, and only for a picture without an alpha channel.
TEST_F(ImageLoaderTest, ALoadedImageIsOpaqueOnlyWhenReadyWithoutAlpha) {
  ImageLoader loader(options());
  // /clear.png is filled with an alpha of 128; /missing.png answers 404 and so has no picture to
  // be opaque.
  const std::vector<std::pair<std::string, bool>> cases = {{"/ok.png", true}, {"/clear.png", false}, {"/missing.png", false}};
  for (const auto& [path, opaque] : cases) {
    LoadedImage view;
    view.setLoader(&loader);
    view.setUrl(server_.url(QString::fromStdString(path)).toString());
    EXPECT_FALSE(view.opaque()) << path;
    QElapsedTimer t;
    t.start();
    while (view.status() == LoadedImage::Loading && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Tells a load that really ended from a wait that ran out of time.
    EXPECT_NE(view.status(), LoadedImage::Loading) << path;
    EXPECT_EQ(view.opaque(), opaque) << path;
  }
}

}  // namespace
}  // namespace app::home
