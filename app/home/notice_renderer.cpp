#include "app/home/notice_renderer.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>

#include <cmath>

#include "app/home/notice_trigger.h"

namespace app::home {

namespace {

/// A document that loads nothing by itself: no image, no style sheet, no
/// resource named by the body.
class NoticeDocument final : public QTextDocument {
 public:
  using QTextDocument::QTextDocument;

 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

QString px(double v) { return QString::number(v) + QStringLiteral("px"); }

const TagStyle* styleOf(const NoticeStyles& styles, const QString& tag) {
  auto it = styles.find(tag);
  return it == styles.end() ? nullptr : &it->second;
}

void setFormat(QTextDocument& doc, const QTextFragment& frag, const QTextCharFormat& f) {
  QTextCursor r(&doc);
  r.setPosition(frag.position());
  r.setPosition(frag.position() + frag.length(), QTextCursor::KeepAnchor);
  r.setCharFormat(f);
}

/// Lays `s` over a character format: `force` for links, whose look is the
/// app's; otherwise only where the body set nothing of its own.
void applyToChars(QTextCharFormat& f, const TagStyle& s, bool force) {
  const bool ownSize = f.hasProperty(QTextFormat::FontPixelSize) || f.hasProperty(QTextFormat::FontPointSize);
  if (s.fontSize && (force || !ownSize)) {
    f.setProperty(QTextFormat::FontPixelSize, int(std::lround(*s.fontSize)));
    f.clearProperty(QTextFormat::FontPointSize);
    f.clearProperty(QTextFormat::FontSizeAdjustment);
  }
  if (s.weight && (force || !f.hasProperty(QTextFormat::FontWeight))) f.setFontWeight(*s.weight);
  if (s.color && (force || !f.hasProperty(QTextFormat::ForegroundBrush))) f.setForeground(*s.color);
  if (s.underline && (force || !f.hasProperty(QTextFormat::TextUnderlineStyle))) f.setFontUnderline(*s.underline);
}

/// The table laid over the parsed blocks (headings by level, links by their
/// anchor): Markdown has no style sheet, and the HTML reader's own heading
/// sizes win over a default style sheet.
void applyStyles(QTextDocument& doc, const NoticeStyles& styles, bool blockMargins) {
  const TagStyle* body = styleOf(styles, "body");
  const TagStyle* para = styleOf(styles, "p");
  const TagStyle* link = styleOf(styles, "a");
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    const int level = b.blockFormat().headingLevel();
    const TagStyle* own = level >= 1 && level <= 3 ? styleOf(styles, QStringLiteral("h%1").arg(level)) : para;
    if (blockMargins && own) {
      QTextCursor c(b);
      QTextBlockFormat bf = b.blockFormat();
      if (own->marginTop) bf.setTopMargin(*own->marginTop);
      if (own->marginBottom) bf.setBottomMargin(*own->marginBottom);
      c.setBlockFormat(bf);
    }
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment frag = it.fragment();
      QTextCharFormat f = frag.charFormat();
      if (f.isImageFormat()) continue;
      // A heading's size is its tag's, whatever the reader's default was.
      if (level >= 1 && level <= 3 && own && f.hasProperty(QTextFormat::FontSizeAdjustment)) f.clearProperty(QTextFormat::FontSizeAdjustment);
      if (own) applyToChars(f, *own, false);
      if (body) applyToChars(f, *body, false);
      if (f.isAnchor() && link) applyToChars(f, *link, true);
      setFormat(doc, frag, f);
    }
  }
}

/// Background pictures would be fetched by whatever draws the runs: dropped.
void dropBackgroundImages(QTextDocument& doc) {
  QTextFrameFormat root = doc.rootFrame()->frameFormat();
  root.clearProperty(QTextFormat::BackgroundImageUrl);
  doc.rootFrame()->setFrameFormat(root);
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    QTextCursor c(b);
    if (b.blockFormat().hasProperty(QTextFormat::BackgroundImageUrl)) {
      QTextBlockFormat bf = b.blockFormat();
      bf.clearProperty(QTextFormat::BackgroundImageUrl);
      c.setBlockFormat(bf);
    }
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment frag = it.fragment();
      if (!frag.charFormat().hasProperty(QTextFormat::BackgroundImageUrl)) continue;
      QTextCharFormat f = frag.charFormat();
      f.clearProperty(QTextFormat::BackgroundImageUrl);
      setFormat(doc, frag, f);
    }
  }
}

void pushText(QTextDocument& doc, int from, int to, std::vector<NoticeSegment>& out) {
  if (to <= from) return;
  QTextCursor c(&doc);
  c.setPosition(from);
  c.setPosition(to, QTextCursor::KeepAnchor);
  if (c.selectedText().trimmed().remove(QChar::ParagraphSeparator).trimmed().isEmpty()) return;
  out.push_back({NoticeSegment::Kind::text, c.selection().toHtml(), {}, {}});
}

}  // namespace

NoticeStyles noticeStylesFrom(const QVariantMap& map) {
  NoticeStyles out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const QVariantMap m = it.value().toMap();
    TagStyle s;
    auto number = [&m](const char* key) -> std::optional<double> {
      const QVariant v = m.value(QLatin1String(key));
      return v.isValid() && !v.isNull() ? std::optional(v.toDouble()) : std::nullopt;
    };
    s.fontSize = number("fontSize");
    if (auto w = number("weight")) s.weight = int(*w);
    if (m.contains("color")) s.color = m.value("color").value<QColor>();
    if (m.contains("underline")) s.underline = m.value("underline").toBool();
    s.marginTop = number("marginTop");
    s.marginBottom = number("marginBottom");
    out[it.key()] = s;
  }
  return out;
}

QString noticeStyleSheet(const NoticeStyles& styles) {
  QString css;
  for (const auto& [tag, s] : styles) {
    QStringList rules;
    if (tag == "body") rules << "margin:0px" << "padding:0px";
    if (s.fontSize) rules << "font-size:" + px(*s.fontSize);
    if (s.weight) rules << "font-weight:" + QString::number(*s.weight);
    if (s.color) rules << "color:" + s.color->name(QColor::HexRgb);
    if (s.underline) rules << QStringLiteral("text-decoration:") + (*s.underline ? "underline" : "none");
    if (s.marginTop) rules << "margin-top:" + px(*s.marginTop);
    if (s.marginBottom) rules << "margin-bottom:" + px(*s.marginBottom);
    css += tag + "{" + rules.join(';') + "}\n";
  }
  return css;
}

std::vector<NoticeSegment> renderNotice(const QString& content, const NoticeStyles& styles) {
  NoticeDocument doc;
  if (isHtmlNotice(content)) {
    doc.setDefaultStyleSheet(noticeStyleSheet(styles));
    doc.setHtml(content);
    applyStyles(doc, styles, false);
  } else {
    doc.setMarkdown(content);
    applyStyles(doc, styles, true);
  }
  dropBackgroundImages(doc);
  std::vector<NoticeSegment> out;
  int textStart = 0;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment frag = it.fragment();
      if (!frag.charFormat().isImageFormat()) continue;
      const QTextImageFormat image = frag.charFormat().toImageFormat();
      // Equal neighbouring images share one fragment: one entry per character.
      for (int i = 0; i < frag.length(); ++i) {
        const int at = frag.position() + i;
        pushText(doc, textStart, at, out);
        textStart = at + 1;
        if (image.name().isEmpty()) continue;
        out.push_back({NoticeSegment::Kind::image, {}, image.name(), image.property(QTextFormat::ImageAltText).toString()});
      }
    }
  }
  pushText(doc, textStart, doc.characterCount() - 1, out);
  return out;
}

void NoticeRenderer::setContent(const QString& content) {
  if (content == content_) return;
  content_ = content;
  render();
}

void NoticeRenderer::setStyles(const QVariantMap& styles) {
  if (styles == styles_) return;
  styles_ = styles;
  render();
}

bool NoticeRenderer::html() const { return isHtmlNotice(content_); }

void NoticeRenderer::render() {
  segments_.clear();
  for (const NoticeSegment& s : renderNotice(content_, noticeStylesFrom(styles_))) {
    segments_.push_back(QVariantMap{{"kind", s.kind == NoticeSegment::Kind::text ? "text" : "image"},
                                    {"html", s.html},
                                    {"src", s.src},
                                    {"alt", s.alt}});
  }
  emit changed();
}

}  // namespace app::home
