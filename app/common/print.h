#pragma once

// The app logger: every line the app writes about itself goes through here.

#include <QPointer>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/enum/enum.h"
#include "app/models/core.h"

class QObject;

namespace app::common {

/// Writes "[APP] " + text to the console and, once a receiver is installed,
/// hands the line as a log record to it (the app controller installs its
/// `addLog` when it exists; before that, lines reach only the console).
class CommonPrint {
 public:
  /// Takes the line with its prefix, its level and the local time it was written.
  using Receiver = std::function<void(const models::Log& log)>;
  static constexpr std::string_view kPrefix = "[APP] ";

  /// Safe from any thread: with a context object the receiver always runs on
  /// that object's thread (queued there from other threads), so a receiver that
  /// changes app state stays on the event loop.
  void log(std::string_view text, enums::LogLevel level = enums::LogLevel::info);
  /// Installs the receiver of the app's lines, or removes it with an empty function.
  void setReceiver(Receiver receiver, QObject* context = nullptr);

 private:
  std::mutex mu_;
  Receiver receiver_;
  QPointer<QObject> context_;
  bool hasContext_ = false;
};

/// The process-wide app logger.
CommonPrint& commonPrint();

}  // namespace app::common
