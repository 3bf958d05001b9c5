#include "platform/vpn/VPNProfile.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace korvel;
using namespace korvel::platform;

// A profile whose configuration holds one member with a long name and many small values under it: encoding
// must cost time linear in its size, so the time per value stays flat from 2,000 to 20,000 values (once every
// value copied the long name into a place of its own, gigabytes for a profile of a megabyte).
VPNProfile profileUnderALongKey(std::int64_t values)
{
    auto items = JsonValue::array();
    for (std::int64_t i = 0; i < values; ++i)
        items.push_back(i);
    VPNProfile profile;
    profile.identifier = "bench";
    profile.protocolConfiguration = TunnelProviderProtocol(
        "com.korvel.vpn.macos.tunnel", JsonValue{{std::string(256u << 10, 'k'), JsonValue{{"list", items}}}});
    return profile;
}

void BM_EncodeProfileUnderALongKey(benchmark::State& state)
{
    const auto profile = profileUnderALongKey(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(profile.encode());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeProfileUnderALongKey)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

} // namespace
