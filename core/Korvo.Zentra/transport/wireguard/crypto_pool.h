#pragma once
// The sealing and opening of a device's transport messages, spread over
// several of the engine's I/O contexts. The device stays on its own executor
// with everything that has state (counters, replay windows, timers,
// endpoints): it hands each message over as a job and gets it back there, in
// batches through one `Owned<Sealer>` per context; no thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/coro/asio.h"
#include "common/coro/owned.h"
#include "transport/wireguard/crypto_job.h"

namespace zentra::transport::wireguard {

class CryptoPool {
 public:
  /// Jobs submitted on `owner` run on `contexts` in turn; each comes back to
  /// `done` on `owner`, in batches. Destroying the pool drops the jobs still
  /// out: `done` is not called for them.
  CryptoPool(asio::any_io_executor owner, std::vector<asio::any_io_executor> contexts,
             std::function<void(CryptoJobPtr)> done);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  /// On the owner: hands `job` to the next context.
  void Submit(CryptoJobPtr job);
  std::size_t Size() const;
  /// The jobs each context has run so far (statistics, tests).
  std::vector<std::uint64_t> JobsPerContext() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

/// Up to `n` of the engine's I/O contexts for a device's workers: those beside
/// the home context (listening sockets, the app link), which serves only when
/// it is the only one; never more than there are.
std::vector<asio::any_io_executor> WorkerContexts(std::size_t n);

}  // namespace zentra::transport::wireguard
