/*
 * Tells whether the engine file has administrator rights and obtains them on request, by running
 * system programs through the caller's command runner. No state is kept between calls.
 */
#include "app/platform/macos/system_form.h"

#include <QByteArray>

#include <charconv>

namespace app::platform::macos {

std::string authorizeAppleScript() {
  // The quoted form keeps spaces and quotes in the path intact for the shell. chown comes first
  // because changing the owner can clear the setuid bit, and "&&" skips chmod when chown fails.
  return "on run argv\n"
         "set enginePath to quoted form of (item 1 of argv)\n"
         "do shell script \"chown root:admin \" & enginePath & \" && chmod +sx \" & enginePath"
         " with administrator privileges\n"
         "end run";
}

int MacSystemForm::majorVersion(const std::string& release) const {
  int darwin = 0;
  // Parsing stops at the first character that is no digit: "23.4.0\n" gives 23 and so 14. Empty
  // text leaves 0.
  std::from_chars(release.data(), release.data() + release.size(), darwin);
  return darwin >= 20 ? darwin - 9 : (darwin > 0 ? 10 : 0);
}

bool MacSystemForm::checkIsAdmin(common::CommandRunner& runner, const common::PlatformPrograms& programs,
                                 const std::string& corePath) const {
  const common::CommandResult r = runner.run(programs.stat, {"-f", "%Su:%Sg %Sp", corePath});
  // Trimmed first because the owner test below is anchored at the start.
  const std::string out = QByteArray::fromStdString(r.standardOutput).trimmed().toStdString();
  return out.starts_with("root:admin") && out.find("rws") != std::string::npos;
}

common::CommandResult MacSystemForm::authorize(common::CommandRunner& runner,
                                               const common::PlatformPrograms& programs,
                                               const std::string& corePath) const {
  // The script waits for the administrator's password: a prompt's time limit.
  return runner.run(programs.osascript, {"-e", authorizeAppleScript(), corePath}, common::CommandRunner::kPromptLimit);
}

std::string MacSystemForm::processorKind(common::CommandRunner& runner, const common::PlatformPrograms& programs) const {
  const common::CommandResult r = runner.run(programs.uname, {"-m"});
  if (!r.started || r.exitCode != 0) return "amd";
  return QByteArray::fromStdString(r.standardOutput).trimmed() == "arm64" ? "arm" : "amd";
}

}  // namespace app::platform::macos
