#include "app/common/command_runner.h"

#include <QProcess>
#include <QStringList>

namespace app::common {

CommandResult ProcessCommandRunner::run(const std::string& program, const std::vector<std::string>& arguments) {
  QStringList args;
  for (const std::string& a : arguments) args << QString::fromStdString(a);
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(QString::fromStdString(program), args);
  CommandResult result;
  if (!process.waitForStarted(-1)) return result;
  result.started = true;
  process.closeWriteChannel();
  process.waitForFinished(-1);
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.standardOutput = process.readAllStandardOutput().toStdString();
  result.standardError = process.readAllStandardError().toStdString();
  return result;
}

CommandRunner& commandRunner() {
  static ProcessCommandRunner runner;
  return runner;
}

}  // namespace app::common
