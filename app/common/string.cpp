/*
 * Hashes, classifies and splits texts byte by byte, with no state between calls.
 */
#include "app/common/string.h"

#include <QCryptographicHash>

namespace app::common {

std::string toMd5(std::string_view text) {
  const QByteArray digest = QCryptographicHash::hash(
      QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Md5);
  return digest.toHex().toStdString();
}

bool isUrl(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("ftp://");
}

std::vector<std::string> splitByMultipleSeparators(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skips a whole run of separators, so no empty part arises. In "a, b;;c" the parts start at 0,
    // 3 and 6.
    const std::size_t start = text.find_first_not_of(", ;", pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = text.find_first_of(", ;", start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // A last part without a separator after it ends the loop.
    pos = end == std::string_view::npos ? text.size() : end;
  }
  return out;
}

}  // namespace app::common
