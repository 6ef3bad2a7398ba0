#include "app/home/notice_renderer.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QtConcurrent>

#include <cmath>
#include <utility>

#include "app/common/base/shown_text.h"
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

void pushRun(QTextDocument& doc, const QString& text, int from, int to, std::vector<NoticeSegment>& out) {
  if (to <= from) return;
  const QStringView run = QStringView(text).mid(from, to - from);
  bool blank = true;
  for (QChar ch : run) {
    if (!ch.isSpace() && ch != QChar::ParagraphSeparator) {
      blank = false;
      break;
    }
  }
  if (blank) return;
  QTextCursor c(&doc);
  c.setPosition(from);
  c.setPosition(to, QTextCursor::KeepAnchor);
  out.push_back({NoticeSegment::Kind::text, c.selection().toHtml(), {}, {}});
}

/// The text from `from` to `to` as runs of about `kNoticeRunCharacters`
/// each, cut where a block begins, else after a blank, else between
/// characters: each run is laid out in a short slice of the window's time.
void pushText(QTextDocument& doc, const QString& text, int from, int to, std::vector<NoticeSegment>& out) {
  while (to - from > kNoticeRunCharacters) {
    const int limit = from + kNoticeRunCharacters;
    int cut = doc.findBlock(limit).position();
    if (cut <= from) {
      cut = limit;
      for (int i = limit; i > limit - 200 && i > from; --i) {
        if (text[i - 1].isSpace()) {
          cut = i;
          break;
        }
      }
      if (text[cut].isLowSurrogate()) --cut;
    }
    pushRun(doc, text, from, cut, out);
    from = cut;
  }
  pushRun(doc, text, from, to, out);
}

/// Keeps the first `most` characters of the document and marks the cut;
/// true when it cut.
bool cutToReadable(QTextDocument& doc, int most) {
  const int end = doc.characterCount() - 1;
  if (end <= most) return false;
  QTextCursor c(&doc);
  c.setPosition(most > 0 && doc.characterAt(most).isLowSurrogate() ? most - 1 : most);
  c.setPosition(end, QTextCursor::KeepAnchor);
  c.removeSelectedText();
  c.insertText(QString::fromUtf8(common::kCutMark));
  return true;
}

/// The Markdown body in pieces the reader takes in time linear in their
/// length: its reader lays out the paragraph it appends to at every run, so
/// a paragraph longer than a run is read alone, in parts cut after a blank
/// (where the emphasis marks seen are paired, when such a blank is near).
/// Shorter paragraphs stay together, as the body wrote them.
std::vector<QString> markdownPieces(const QString& source) {
  std::vector<QString> pieces;
  QString kept;
  auto flush = [&] {
    if (!kept.isEmpty()) pieces.push_back(std::exchange(kept, QString()));
  };
  qsizetype at = 0;
  while (at < source.size()) {
    // One paragraph: up to the next blank line, with the blank lines after it.
    qsizetype end = source.indexOf(QLatin1String("\n\n"), at);
    end = end < 0 ? source.size() : end;
    while (end < source.size() && source[end] == u'\n') ++end;
    const QStringView paragraph = QStringView(source).mid(at, end - at);
    at = end;
    if (paragraph.size() <= kNoticeRunCharacters) {
      kept += paragraph;
      continue;
    }
    flush();
    qsizetype from = 0;
    while (paragraph.size() - from > kNoticeRunCharacters) {
      qsizetype cut = -1, anyBlank = -1;
      int marks = 0;
      for (qsizetype i = from; i < from + kNoticeRunCharacters; ++i) {
        const QChar ch = paragraph[i];
        if (ch == u'*' || ch == u'_') ++marks;
        if (ch.isSpace()) {
          anyBlank = i + 1;
          if (marks % 2 == 0) cut = i + 1;
        }
      }
      if (cut < from + kNoticeRunCharacters / 2) cut = anyBlank > from ? anyBlank : from + kNoticeRunCharacters;
      if (paragraph[cut].isLowSurrogate()) --cut;
      pieces.push_back(paragraph.mid(from, cut - from).toString());
      from = cut;
    }
    pieces.push_back(paragraph.mid(from).toString());
  }
  flush();
  return pieces;
}

/// Styles a parsed document, cut to `most` characters (`markEnd`: mark its
/// end as a cut too), and appends its segments. Gives the characters kept,
/// and whether it cut.
std::pair<int, bool> segmentsOf(QTextDocument& doc, const NoticeStyles& styles, bool markdown, int most, bool markEnd,
                                std::vector<NoticeSegment>& out) {
  bool cut = false;
  {
    // One edit for every format laid over the parsed body: the document
    // takes each change at once, not once per run (which grew with the
    // square of the number of runs).
    QTextCursor edit(&doc);
    edit.beginEditBlock();
    cut = cutToReadable(doc, most);
    if (!cut && markEnd) {
      QTextCursor end(&doc);
      end.movePosition(QTextCursor::End);
      end.insertText(QString::fromUtf8(common::kCutMark));
      cut = true;
    }
    applyStyles(doc, styles, markdown);
    dropBackgroundImages(doc);
    edit.endEditBlock();
  }
  const QString text = doc.toRawText();
  int textStart = 0;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment frag = it.fragment();
      if (!frag.charFormat().isImageFormat()) continue;
      const QTextImageFormat image = frag.charFormat().toImageFormat();
      // Equal neighbouring images share one fragment: one entry per character.
      for (int i = 0; i < frag.length(); ++i) {
        const int at = frag.position() + i;
        pushText(doc, text, textStart, at, out);
        textStart = at + 1;
        if (image.name().isEmpty()) continue;
        out.push_back({NoticeSegment::Kind::image, {}, image.name(), image.property(QTextFormat::ImageAltText).toString()});
      }
    }
  }
  pushText(doc, text, textStart, doc.characterCount() - 1, out);
  return {std::min(doc.characterCount() - 1, most), cut};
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
  // Only the start of a body longer than anyone reads is parsed; what
  // parses is then cut to the readable length.
  QString source = content.left(kNoticeSourceCharacters);
  if (source.size() < content.size() && source.back().isHighSurrogate()) source.chop(1);
  const bool sourceCut = source.size() < content.size();
  std::vector<NoticeSegment> out;
  if (isHtmlNotice(content)) {
    NoticeDocument doc;
    doc.setUndoRedoEnabled(false);
    doc.setDefaultStyleSheet(noticeStyleSheet(styles));
    doc.setHtml(source);
    segmentsOf(doc, styles, false, kNoticeShownCharacters, sourceCut, out);
    return out;
  }
  const std::vector<QString> pieces = markdownPieces(source);
  int left = kNoticeShownCharacters;
  for (std::size_t i = 0; i < pieces.size() && left > 0; ++i) {
    NoticeDocument doc;
    doc.setUndoRedoEnabled(false);
    doc.setMarkdown(pieces[i]);
    const auto [kept, cut] = segmentsOf(doc, styles, true, left, sourceCut && i + 1 == pieces.size(), out);
    if (cut) break;
    left -= kept;
    if (left <= 0 && i + 1 < pieces.size()) {
      // The readable length ends where this piece does: the cut shows after it.
      out.push_back({NoticeSegment::Kind::text, QString::fromUtf8(common::kCutMark), {}, {}});
    }
  }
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
  // Parsed and styled on a worker: the window keeps drawing meanwhile. A
  // later body or table replaces what an earlier one is still making.
  const int generation = ++generation_;
  if (!rendering_) {
    rendering_ = true;
    emit renderingChanged();
  }
  QtConcurrent::run([content = content_, styles = noticeStylesFrom(styles_)] { return renderNotice(content, styles); })
      .then(this, [this, generation](const std::vector<NoticeSegment>& made) {
        if (generation != generation_) return;
        segments_.clear();
        segments_.reserve(static_cast<qsizetype>(made.size()));
        for (const NoticeSegment& s : made) {
          segments_.push_back(QVariantMap{{"kind", s.kind == NoticeSegment::Kind::text ? "text" : "image"},
                                          {"html", s.html},
                                          {"src", s.src},
                                          {"alt", s.alt}});
        }
        rendering_ = false;
        emit changed();
        emit renderingChanged();
      });
}

}  // namespace app::home
