/*
 * Times two kinds of model work: folding a large list of VPN nodes into selectable regions, and
 * taking a tunnel configuration from JSON to a record and back. Each benchmark prepares its input
 * before its loop, so only the conversions are timed. The two configuration benchmarks take the
 * fixture lane from the registered argument; one starts from an already parsed value, while the
 * other also parses text and writes canonical bytes in each iteration.
 */
#include "shared/models/VPNRegionCatalog.h"
#include "shared/tunnel/TunnelConfiguration.h"

// The golden configurations are the test fixtures, so both measure the same bytes.
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace korvel;

std::vector<VPNRegion> spreadNodes(int count)
{
    constexpr auto codes = allCases<VPNRegionCode>();
    constexpr auto statuses = allCases<NodeStatus>();
    std::vector<VPNRegion> nodes;
    nodes.reserve(static_cast<std::size_t>(count));
    std::uint32_t seed = 12345;
    // A fixed seed and unsigned arithmetic that wraps at 2^32 give the same number sequence in
    // each run, so timings compare; the first draw is 87628868. Changing the seed or adding a draw
    // changes the nodes that follow.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < count; ++i) {
        const auto code = codes[next() % codes.size()];
        const auto status = statuses[next() % statuses.size()];
        // About one node in ten gets no latency, the others 0 to 299. The second draw happens only
        // when there is a latency, so nodes use up differing numbers of draws.
        const std::optional<std::int64_t> latency =
            next() % 10 == 0 ? std::nullopt : std::optional<std::int64_t>(next() % 300);
        static const std::string cities[] = {"Aoba", "Bunkyo", "Chiyoda", "Daito", "Edogawa", "Fuchu", "Gotanda"};
        static const std::string countries[] = {"AU", "DE", "GB", "JP", "SG", "US"};
        nodes.push_back(VPNRegion(code, cities[next() % std::size(cities)], countries[next() % std::size(countries)],
                                  status, latency, 1));
    }
    return nodes;
}

void BM_RegionFold10000Nodes(benchmark::State& state)
{
    const auto nodes = spreadNodes(10'000);
    for (auto _ : state) {
        auto regions = VPNRegionCatalog::selectableRegions(nodes);
        benchmark::DoNotOptimize(regions);
    }
}
BENCHMARK(BM_RegionFold10000Nodes)->Unit(benchmark::kMicrosecond);

void BM_TunnelConfigurationDecodeAndReencode(benchmark::State& state)
{
    const auto lane = static_cast<fixtures::TunnelFixtureLane>(state.range(0));
    const JsonValue issued = fixtures::tunnelConfigurationJson(lane);
    for (auto _ : state) {
        auto configuration = TunnelConfiguration::decode(issued);
        auto reencoded = configuration.encode();
        benchmark::DoNotOptimize(reencoded);
    }
}
BENCHMARK(BM_TunnelConfigurationDecodeAndReencode)
    ->Arg(static_cast<int>(fixtures::TunnelFixtureLane::wireGuard))
    ->Arg(static_cast<int>(fixtures::TunnelFixtureLane::xrayFlexiblePort))
    ->Unit(benchmark::kMicrosecond);

// The whole road of the tunnel host: text in, decoded record, canonical bytes out.
void BM_TunnelConfigurationTextToCanonicalBytes(benchmark::State& state)
{
    const auto lane = static_cast<fixtures::TunnelFixtureLane>(state.range(0));
    const std::string text = writeJson(fixtures::tunnelConfigurationJson(lane));
    for (auto _ : state) {
        // Parsing stays inside the loop because the cost of reading the text is part of this
        // figure.
        auto configuration = TunnelConfiguration::decode(parseJson(text));
        auto bytes = canonicalJsonBytes(configuration.encode());
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_TunnelConfigurationTextToCanonicalBytes)
    ->Arg(static_cast<int>(fixtures::TunnelFixtureLane::wireGuard))
    ->Arg(static_cast<int>(fixtures::TunnelFixtureLane::xrayFlexiblePort))
    ->Unit(benchmark::kMicrosecond);

} // namespace
