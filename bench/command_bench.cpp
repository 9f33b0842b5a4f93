// Command channel throughput: the state reply a page polls and a one-field
// parameter update, through the C interface as the host calls it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "korvex_mobile.h"

namespace {

void run(benchmark::State& state, const char* envelope) {
  KorvexMobileEngine* e = korvex_mobile_create();
  const auto* bytes = reinterpret_cast<const uint8_t*>(envelope);
  const size_t n = std::strlen(envelope);
  for (auto _ : state) {
    char* r = korvex_mobile_invoke_json(e, bytes, n);
    benchmark::DoNotOptimize(r);
    korvex_mobile_free_string(r);
  }
  state.SetItemsProcessed(state.iterations());
  korvex_mobile_destroy(e);
}

void BM_StateReply(benchmark::State& s) { run(s, R"({"operation":"audio.getState"})"); }
void BM_OneFieldUpdate(benchmark::State& s) {
  run(s, R"({"operation":"audio.korvex.setParams","args":{"params":{"bpm":96}}})");
}
void BM_PlayerStatus(benchmark::State& s) { run(s, R"({"operation":"player.status"})"); }

}  // namespace

BENCHMARK(BM_StateReply);
BENCHMARK(BM_OneFieldUpdate);
BENCHMARK(BM_PlayerStatus);
