#include "app/common/print.h"

#include <QDebug>
#include <QString>

namespace app::common {

void CommonPrint::log(std::string_view text, enums::LogLevel level) {
  std::string line(kPrefix);
  line += text;
  qDebug().noquote() << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  Sink sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink) sink(line, level, DateTime::now());
}

void CommonPrint::setSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

CommonPrint& commonPrint() {
  static CommonPrint instance;
  return instance;
}

}  // namespace app::common
