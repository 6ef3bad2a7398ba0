#include "app/common/system.h"

#include <QByteArray>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <string_view>

#include "app/common/path.h"
#include "app/common/platform.h"
#include "app/common/print.h"

namespace app::common {
namespace {

constexpr std::string_view kRequiredCaps[] = {"cap_net_admin", "cap_net_bind_service", "cap_net_raw"};

std::string trim(const std::string& s) { return QByteArray::fromStdString(s).trimmed().toStdString(); }

int leadingNumber(const std::string& text) {
  int v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Whether the getcap text grants every required capability as effective and permitted.
bool grantsCoreCapabilities(const std::string& text, std::string_view path) {
  const std::string trimmed = trim(text);
  std::string_view output = trimmed;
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
    const std::size_t op = clause.find_first_of("=+-");
    if (op == std::string_view::npos || clause[op] == '-') continue;
    const std::string_view flags = clause.substr(op + 1);
    if (flags.find('e') == std::string_view::npos || flags.find('p') == std::string_view::npos) continue;
    std::string_view names = clause.substr(0, op);
    if (names.empty() || names == "all") all = true;
    while (!names.empty()) {
      const std::size_t comma = names.find(',');
      granted.emplace(names.substr(0, comma));
      names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
  }
  return all || std::ranges::all_of(kRequiredCaps, [&](std::string_view c) { return granted.contains(c); });
}

QThreadPool* poolOrGlobal(QThreadPool* pool) { return pool != nullptr ? pool : QThreadPool::globalInstance(); }

}  // namespace

AdminForm nativeAdminForm() {
#ifdef __APPLE__
  return AdminForm::setuidRoot;
#else
  return AdminForm::fileCapabilities;
#endif
}

std::string linuxCoreCapabilities() {
  std::string caps;
  for (std::string_view c : kRequiredCaps) {
    if (!caps.empty()) caps += ',';
    caps += c;
  }
  return caps + "+ep";
}

std::string authorizeAppleScript() {
  return "on run argv\n"
         "set enginePath to quoted form of (item 1 of argv)\n"
         "do shell script \"chown root:admin \" & enginePath & \" && chmod +sx \" & enginePath"
         " with administrator privileges\n"
         "end run";
}

int System::version() const {
  const CommandResult r = runner_.run(programs_.uname, {"-r"});
  if (!r.started || r.exitCode != 0) return 0;
  const int release = leadingNumber(trim(r.standardOutput));
  if (form_ == AdminForm::setuidRoot) return release >= 20 ? release - 9 : (release > 0 ? 10 : 0);
  return release;
}

void System::exit() const {
  if (window_ != nullptr) window_->close();
}

void System::back() const {
  if (window_ != nullptr) window_->hide();
}

bool System::checkIsAdmin() const {
  if (form_ == AdminForm::setuidRoot) {
    const CommandResult r = runner_.run(programs_.stat, {"-f", "%Su:%Sg %Sp", corePath_});
    const std::string out = trim(r.standardOutput);
    return out.starts_with("root:admin") && out.find("rws") != std::string::npos;
  }
  const CommandResult r = runner_.run(programs_.getcap, {corePath_});
  return r.started && r.exitCode == 0 && grantsCoreCapabilities(r.standardOutput, corePath_);
}

enums::AuthorizeCode System::authorizeCore() const {
  if (checkIsAdmin()) return enums::AuthorizeCode::none;
  CommandResult r;
  if (form_ == AdminForm::setuidRoot) {
    r = runner_.run(programs_.osascript, {"-e", authorizeAppleScript(), corePath_});
  } else {
    r = runner_.run(programs_.pkexec, {programs_.setcap, linuxCoreCapabilities(), corePath_});
  }
  if (r.started && r.exitCode == 0) return enums::AuthorizeCode::success;
  commonPrint().log("authorize core failed: " + trim(r.standardError), enums::LogLevel::error);
  return enums::AuthorizeCode::error;
}

QFuture<int> System::versionAsync(QThreadPool* pool) const {
  return QtConcurrent::run(poolOrGlobal(pool), [this] { return version(); });
}

QFuture<bool> System::checkIsAdminAsync(QThreadPool* pool) const {
  return QtConcurrent::run(poolOrGlobal(pool), [this] { return checkIsAdmin(); });
}

QFuture<enums::AuthorizeCode> System::authorizeCoreAsync(QThreadPool* pool) const {
  std::lock_guard lock(authorizing_mu_);
  if (authorizing_.isValid() && !authorizing_.isFinished()) return authorizing_;
  authorizing_ = QtConcurrent::run(poolOrGlobal(pool), [this] { return authorizeCore(); });
  return authorizing_;
}

System& systemInfo() {
  static System instance(commandRunner(), PlatformPrograms{}, appPath().corePath(), nativeAdminForm());
  return instance;
}

}  // namespace app::common
