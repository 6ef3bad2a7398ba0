#pragma once

// A notice body cut into what the views draw: HTML (or Markdown, by
// `isHtmlNotice`) parsed by a text document that loads no resource, styled by
// a table of tag styles the caller gives, then cut at each image into
// rich-text runs and image (src, alt) entries. The runs hold no image and no
// resource address, so a view that shows them fetches nothing; images go to
// the bounded loader (`LoadedImage`).
//
//   NoticeStyles styles = {{"body", {.fontSize = 14, .color = Qt::black}}, {"a", {.color = Qt::blue, .underline = true}}};
//   for (const NoticeSegment& s : renderNotice(body, styles))
//     s.kind == NoticeSegment::Kind::text ? showRichText(s.html) : showImage(s.src, s.alt);

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <map>
#include <optional>
#include <vector>

namespace app::home {

/// The style of one tag ("body", "a", "p", "h1", "h2", "h3"): unset parts keep the default.
struct TagStyle {
  std::optional<double> fontSize{};  // pixels
  std::optional<int> weight{};       // 100 to 900
  std::optional<QColor> color{};
  std::optional<bool> underline{};
  std::optional<double> marginTop{};
  std::optional<double> marginBottom{};
  bool operator==(const TagStyle&) const = default;
};
using NoticeStyles = std::map<QString, TagStyle>;

/// The table from a QML map: tag → {fontSize, weight, color, underline, marginTop, marginBottom}.
NoticeStyles noticeStylesFrom(const QVariantMap& map);
/// The table as a default style sheet of the HTML reader.
QString noticeStyleSheet(const NoticeStyles& styles);

struct NoticeSegment {
  enum class Kind { text, image };
  Kind kind = Kind::text;
  QString html;  // text: the run as rich text
  QString src;   // image: its address (never empty)
  QString alt;   // image: its alternative text, empty when absent
  bool operator==(const NoticeSegment&) const = default;
};

/// A notice is shown up to this many characters (what anyone reads); a
/// longer one is cut there and ends in the cut mark.
inline constexpr int kNoticeShownCharacters = 30000;
/// The body is parsed up to this many characters of its source: markup
/// around the shown characters, never the whole of a list-sized reply.
inline constexpr qsizetype kNoticeSourceCharacters = 256 * 1024;
/// Text is handed to the views in runs of about this many characters, each
/// laid out on its own.
inline constexpr int kNoticeRunCharacters = 2000;

/// The body's segments in order, in time linear in its length. Images
/// without an address are dropped (they take no space); runs holding only
/// blank lines are dropped too.
std::vector<NoticeSegment> renderNotice(const QString& content, const NoticeStyles& styles);

/// `renderNotice` for QML, on a worker thread: set `content` and `styles`;
/// `segments` holds maps of kind ("text" or "image"), html, src and alt once
/// `rendering` is false again.
class NoticeRenderer : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString content READ content WRITE setContent NOTIFY changed)
  Q_PROPERTY(QVariantMap styles READ styles WRITE setStyles NOTIFY changed)
  Q_PROPERTY(QVariantList segments READ segments NOTIFY changed)
  Q_PROPERTY(bool html READ html NOTIFY changed)
  Q_PROPERTY(bool rendering READ rendering NOTIFY renderingChanged)

 public:
  using QObject::QObject;
  const QString& content() const { return content_; }
  void setContent(const QString& content);
  const QVariantMap& styles() const { return styles_; }
  void setStyles(const QVariantMap& styles);
  const QVariantList& segments() const { return segments_; }
  bool html() const;
  bool rendering() const { return rendering_; }

 signals:
  void changed();
  void renderingChanged();

 private:
  void render();
  QString content_;
  QVariantMap styles_;
  QVariantList segments_;
  int generation_ = 0;
  bool rendering_ = false;
};

}  // namespace app::home
