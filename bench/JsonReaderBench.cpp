#include "platform/json/Json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace korvel;

// One object with the given number of members: reading it must cost time linear in that number, so the
// time per member stays flat from 8,000 to 80,000 members (once it grew with the count: 80,000 took 20 s).
std::string objectWithMembers(std::int64_t count)
{
    std::string text = "{";
    for (std::int64_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += "\"member" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

void BM_ParseObjectMembers(benchmark::State& state)
{
    const std::string text = objectWithMembers(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(parseJson(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseObjectMembers)->Arg(8'000)->Arg(80'000)->Unit(benchmark::kMillisecond);

} // namespace
