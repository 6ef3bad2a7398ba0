/*
 * Builds the property list that makes launchd start the app at login, and hands its path and text
 * to EntryFileAutoLaunch.
 */
#include "app/platform/macos/login_agent.h"

namespace app::platform::macos {

namespace {

// Each input character is looked at once, so the ampersand that begins an entity is not escaped
// again.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The executable is a single array element, so a path with spaces needs no quoting.
std::string loginAgentPlist(const std::string& label, const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>" + xmlEscaped(label) + "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" + xmlEscaped(executable) + "</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "</dict>\n"
         "</plist>\n";
}

// The label names the file as it stands, while inside the list it is escaped.
LoginAgent::LoginAgent(const std::string& home, const std::string& label, const std::string& executable)
    : EntryFileAutoLaunch(home + "/Library/LaunchAgents/" + label + ".plist", loginAgentPlist(label, executable)) {}

}  // namespace app::platform::macos
