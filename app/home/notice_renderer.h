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

/// The body's segments in order. Images without an address are dropped
/// (they take no space); runs holding only blank lines are dropped too.
std::vector<NoticeSegment> renderNotice(const QString& content, const NoticeStyles& styles);

/// `renderNotice` for QML: set `content` and `styles`; `segments` holds
/// maps of kind ("text" or "image"), html, src and alt.
class NoticeRenderer : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString content READ content WRITE setContent NOTIFY changed)
  Q_PROPERTY(QVariantMap styles READ styles WRITE setStyles NOTIFY changed)
  Q_PROPERTY(QVariantList segments READ segments NOTIFY changed)
  Q_PROPERTY(bool html READ html NOTIFY changed)

 public:
  using QObject::QObject;
  const QString& content() const { return content_; }
  void setContent(const QString& content);
  const QVariantMap& styles() const { return styles_; }
  void setStyles(const QVariantMap& styles);
  const QVariantList& segments() const { return segments_; }
  bool html() const;

 signals:
  void changed();

 private:
  void render();
  QString content_;
  QVariantMap styles_;
  QVariantList segments_;
};

}  // namespace app::home
