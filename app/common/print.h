#pragma once

// The app logger: every line the app writes about itself goes through here.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/common/datetime.h"
#include "app/enum/enum.h"

namespace app::common {

/// Writes "[APP] " + text to the console, and hands the line to the app's log
/// list once a sink is installed (the app controller installs it when it exists).
class CommonPrint {
 public:
  /// The line with its prefix, its level and the local time it was written.
  using Sink = std::function<void(const std::string& line, enums::LogLevel level, const DateTime& at)>;
  static constexpr std::string_view kPrefix = "[APP] ";

  void log(std::string_view text, enums::LogLevel level = enums::LogLevel::info);
  /// Installs (or, with an empty function, removes) the receiver of the app's lines.
  void setSink(Sink sink);

 private:
  std::mutex mu_;
  Sink sink_;
};

/// The process-wide app logger.
CommonPrint& commonPrint();

}  // namespace app::common
