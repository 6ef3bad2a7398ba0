/*
 * Checks and grants the file capabilities of the core program, and takes the major version from a
 * kernel release. The check runs getcap and parses its text; the grant runs setcap through pkexec.
 * Both work from the one list kRequiredCaps, so what is granted is also what the check looks for.
 */
#include "app/platform/linux/system_form.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <string_view>

namespace app::platform::linux {
namespace {

constexpr std::string_view kRequiredCaps[] = {"cap_net_admin", "cap_net_bind_service", "cap_net_raw"};

// Whether the getcap text grants every required capability as effective and permitted.
bool grantsCoreCapabilities(const std::string& text, std::string_view path) {
  // The views below point into this string, so it has to outlive them.
  const std::string trimmed = QByteArray::fromStdString(text).trimmed().toStdString();
  std::string_view output = trimmed;
  // The path goes first because it may hold spaces or an operator character, which the clause
  // split would take for capability text.
  if (output.starts_with(path)) output.remove_prefix(path.size());
  std::set<std::string, std::less<>> granted;
  bool all = false;
  std::size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
    std::size_t end = i;
    while (end < output.size() && !std::isspace(static_cast<unsigned char>(output[end]))) ++end;
    const std::string_view clause = output.substr(i, end - i);
    i = end;
    // A clause is names, an operator and flags: "cap_net_raw,cap_net_admin+eip" splits into the
    // two names and "eip", which has both e and p and so counts. With "=p" the effective flag is
    // missing and the clause is passed over.
    const std::size_t op = clause.find_first_of("=+-");
    // Text without an operator is skipped, as is the empty clause left by trailing white space.
    if (op == std::string_view::npos || clause[op] == '-') continue;
    const std::string_view flags = clause.substr(op + 1);
    if (flags.find('e') == std::string_view::npos || flags.find('p') == std::string_view::npos) continue;
    std::string_view names = clause.substr(0, op);
    // An operator with no names before it, as in "=ep", applies to every capability.
    if (names.empty() || names == "all") all = true;
    while (!names.empty()) {
      const std::size_t comma = names.find(',');
      granted.emplace(names.substr(0, comma));
      // Without a further comma the whole rest was just added, and the empty view ends the loop.
      names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
  }
  return all || std::ranges::all_of(kRequiredCaps, [&](std::string_view c) { return granted.contains(c); });
}

}  // namespace

std::string linuxCoreCapabilities() {
  std::string caps;
  for (std::string_view c : kRequiredCaps) {
    if (!caps.empty()) caps += ',';
    caps += c;
  }
  return caps + "+ep";
}

int LinuxSystemForm::majorVersion(const std::string& release) const {
  int v = 0;
  // Parsing stops at the first character that is not a digit: "6.1.0-18-amd64" gives 6. Empty text
  // or text without a leading number leaves v at 0.
  std::from_chars(release.data(), release.data() + release.size(), v);
  return v;
}

bool LinuxSystemForm::checkIsAdmin(common::CommandRunner& runner, const common::PlatformPrograms& programs,
                                   const std::string& corePath) const {
  const common::CommandResult r = runner.run(programs.getcap, {corePath});
  // A file without capabilities makes getcap print nothing, so a clean exit alone is not enough.
  return r.started && r.exitCode == 0 && grantsCoreCapabilities(r.standardOutput, corePath);
}

common::CommandResult LinuxSystemForm::authorize(common::CommandRunner& runner,
                                                 const common::PlatformPrograms& programs,
                                                 const std::string& corePath) const {
  // pkexec waits for the administrator's password: a prompt's time limit.
  return runner.run(programs.pkexec, {programs.setcap, linuxCoreCapabilities(), corePath},
                    common::CommandRunner::kPromptLimit);
}

}  // namespace app::platform::linux
