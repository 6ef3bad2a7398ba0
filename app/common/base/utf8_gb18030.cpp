// The legacy-encoding reading of outside names, apart from the plain UTF-8
// helpers so that those stay free of the toolkit (the fuzz build takes them
// without it).

#include <QByteArray>
#include <QStringDecoder>

#include "app/common/base/utf8.h"

namespace app::common {

std::string validUtf8OrGb18030(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  QStringDecoder gb18030("GB18030", QStringDecoder::Flag::Stateless);
  if (gb18030.isValid()) {
    const QString text = gb18030.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!gb18030.hasError()) return text.toStdString();
  }
  return validUtf8(bytes);
}

}  // namespace app::common
