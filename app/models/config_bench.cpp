/*
 * Times writing and reading the settings with 200 generated profiles. Both benchmarks use the same
 * builder, so the two timings cover the same data. The write includes building the JSON tree and
 * its text; the read includes parsing the text and filling the records.
 */
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/common/base/secret_store.h"
#include "app/models/config.h"

namespace app::models {
namespace {

Config configWithProfiles(int n) {
  Config c;
  for (int i = 0; i < n; ++i) {
    Profile p;
    p.id = "profile-" + std::to_string(i);
    p.label = "Profile " + std::to_string(i);
    p.url = "https://example.com/sub/" + std::to_string(i);
    // The value is in microseconds, hence the factor; adding i gives each profile its own date.
    p.lastUpdateDate = common::DateTime(1714521600LL * 1000000 + i, true);
    p.autoUpdateDuration = std::chrono::hours(24);
    p.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
    for (int g = 0; g < 8; ++g) p.selectedMap.set("group " + std::to_string(g), "node " + std::to_string(g));
    p.unfoldSet = {"group 1", "group 2"};
    p.overrideData.rule.addedRules = {{"1", "DOMAIN-SUFFIX,example.com,DIRECT"}, {"2", "MATCH,Proxy"}};
    c.profiles.push_back(std::move(p));
  }
  c.currentProfileId = "profile-0";
  return c;
}

void BM_ConfigWrite200Profiles(benchmark::State& state) {
  const Config c = configWithProfiles(200);
  for (auto _ : state) benchmark::DoNotOptimize(c.toJson().dump());
}
BENCHMARK(BM_ConfigWrite200Profiles);

void BM_ConfigRead200Profiles(benchmark::State& state) {
  common::installSecretStore(std::make_shared<common::MemorySecretStore>());
  // Built before the loop, so that only parsing and reading are timed.
  const std::string text = configWithProfiles(200).toJson().dump();
  for (auto _ : state) {
    auto c = Config::compatibleFromJson(nlohmann::ordered_json::parse(text));
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ConfigRead200Profiles);

}  // namespace
}  // namespace app::models
