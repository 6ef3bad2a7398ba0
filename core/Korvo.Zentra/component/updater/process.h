#pragma once
// The running executable and its start: the path the system started it from
// and the arguments it was given, both read when the process starts (an
// update replaces the file afterwards), and the replacement of the process
// image with the same arguments and environment.

#include <string>
#include <vector>

#include "common/errors/error.h"

namespace zentra::component::updater {

/// The absolute path of the running executable as the process started;
/// "cannot find executable path" when the system gave none.
Result<std::string> ExecutablePath();
/// The command line the process was started with, program name first.
const std::vector<std::string>& StartArguments();

/// Marks every descriptor above standard error close-on-exec (sockets made
/// without the flag would otherwise block the new image from listening on
/// the same addresses).
void CloseOnExecAll();
/// Replaces the process image with `path`, the start arguments and the
/// current environment. Returns only on failure, with the reason.
Error Reexec(const std::string& path);

}  // namespace zentra::component::updater
