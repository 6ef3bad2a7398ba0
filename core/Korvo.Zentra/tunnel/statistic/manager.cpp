#include "tunnel/statistic/manager.h"

#include <unistd.h>

#include "component/memory/memory.h"

namespace zentra::tunnel::statistic {

void Counters::Reset() {
  for (auto* c : {&uploadTemp, &downloadTemp, &uploadBlip, &downloadBlip, &uploadTotal, &downloadTotal}) c->store(0);
}

void Counters::Tick() {
  uploadBlip.store(uploadTemp.exchange(0));
  downloadBlip.store(downloadTemp.exchange(0));
}

void Manager::PushUploaded(std::int64_t n, bool through_proxy) {
  for (Counters* c : {&all_, through_proxy ? &proxy_ : nullptr}) {
    if (c == nullptr) continue;
    c->uploadTemp += n;
    c->uploadTotal += n;
  }
}

void Manager::PushDownloaded(std::int64_t n, bool through_proxy) {
  for (Counters* c : {&all_, through_proxy ? &proxy_ : nullptr}) {
    if (c == nullptr) continue;
    c->downloadTemp += n;
    c->downloadTotal += n;
  }
}

void Manager::ResetStatistic() {
  all_.Reset();
  proxy_.Reset();
}

std::uint64_t Manager::Memory() {
  if (auto info = component::memory::GetMemoryInfo(getpid())) memory_.store(info->RSS);
  return memory_.load();
}

Manager& DefaultManager() {
  static Manager manager;
  return manager;
}

}  // namespace zentra::tunnel::statistic
