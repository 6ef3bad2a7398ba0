#include "app/platform/linux/autostart.h"

namespace app::platform::linux {

std::string execArgument(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\') {
      // Quoting doubles it, and the key's string value doubles both again.
      out += "\\\\\\\\";
    } else if (c == '"' || c == '`' || c == '$') {
      // Quoting escapes it with a backslash, which the string value escapes in turn.
      out += "\\\\";
      out += c;
    } else if (c == '\n') {
      out += "\\n";  // a line break may not end the key
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string autostartEntry(const std::string& name, const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Exec=" + execArgument(executable) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartEntry::AutostartEntry(const std::string& configHome, const std::string& name, const std::string& executable)
    : EntryFileAutoLaunch(configHome + "/autostart/" + name + ".desktop", autostartEntry(name, executable)) {}

}  // namespace app::platform::linux
