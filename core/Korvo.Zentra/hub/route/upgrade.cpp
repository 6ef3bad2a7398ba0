// The routes that change the engine itself: a restart in place, an engine
// upgrade followed by a restart, and a fresh download of the web UI.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "common/coro/worker.h"
#include "common/format/format.h"
#include "component/updater/core.h"
#include "component/updater/process.h"
#include "component/updater/ui.h"
#include "hub/executor/executor.h"
#include "hub/route/handlers.h"
#include "log/log.h"

namespace zentra::hub::route {
namespace {

namespace updater = component::updater;

std::string QuotedArgs() {
  const auto& args = updater::StartArguments();
  std::vector<std::string> quoted;
  for (std::size_t i = 1; i < args.size(); ++i) quoted.push_back(common::format::Quote(args[i]));
  return fmt::format("[{}]", fmt::join(quoted, " "));
}

// Shuts the engine down and replaces the process image; never returns.
void RestartExecutable(const std::string& path) {
  executor::Shutdown();
  log::Infoln("restarting: {} {}", common::format::Quote(path), QuotedArgs());
  const Error failed = updater::Reexec(path);
  // The console only: subscribers are gone with the process.
  std::fprintf(stderr, "level=fatal msg=%s\n", common::format::Quote("restarting: " + failed.Text()).c_str());
  std::fflush(stderr);
  log::Exit(1);
}

// Once the reply is out, the restart runs on a worker of its own.
void RestartAfterReply(Ctx& ctx, std::string path) {
  ctx.after_reply = [path = std::move(path)] {
    asio::post(common::coro::WorkerPool(), [path] { RestartExecutable(path); });
  };
}

void OK(Ctx& ctx) { JSON(ctx, http::status::ok, nlohmann::ordered_json{{"status", "ok"}}); }

}  // namespace

Task<void> Restart(Ctx& ctx) {
  auto path = updater::ExecutablePath();
  if (!path) {
    ErrorReply(ctx, http::status::internal_server_error, fmt::format("getting path: {}", path.error().Text()));
    co_return;
  }
  OK(ctx);
  RestartAfterReply(ctx, *path);
}

Task<void> UpgradeCore(Ctx& ctx) {
  log::Infoln("start update");
  auto path = updater::ExecutablePath();
  if (!path) {
    ErrorReply(ctx, http::status::internal_server_error, fmt::format("getting path: {}", path.error().Text()));
    co_return;
  }
  const bool force = ctx.Query("force") == "true";
  auto update = updater::DefaultCoreUpdater().Update(*path, ctx.Query("channel"), force);
  auto updated = co_await std::move(update);
  if (!updated) {
    log::Warnln("{}", updated.error().Text());
    ErrorReply(ctx, http::status::internal_server_error, updated.error().Text());
    co_return;
  }
  OK(ctx);
  RestartAfterReply(ctx, *path);
}

Task<void> UpdateUI(Ctx& ctx) {
  auto ui = updater::DefaultUIUpdater();
  auto download = ui->DownloadUI();
  auto done = co_await std::move(download);
  if (!done) {
    log::Warnln("{}", done.error().Text());
    ErrorReply(ctx, http::status::internal_server_error, done.error().Text());
    co_return;
  }
  OK(ctx);
}

}  // namespace zentra::hub::route
