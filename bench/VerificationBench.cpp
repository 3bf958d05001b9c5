// The start-time check of one golden configuration, from the provider configuration to the Ed25519 verification.
#include "extension/verification/TunnelConfigurationVerifier.h"
#include "extension/verification/TunnelProfileReader.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/text/Text.h"

#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <benchmark/benchmark.h>

namespace {

using namespace korvel;
using namespace korvel::fixtures;

// Shared body of both benchmarks; `lane` picks which signed configuration is built. The fixtures
// are made before the loop, so signing and encoding them stay out of the measured time.
void startTimeCheck(benchmark::State& state, TunnelFixtureLane lane)
{
    // The in-memory store replaces the process-wide one for the whole loop and is reset after it,
    // since both benchmarks run in one process.
    platform::KeychainStores::setSystem(std::make_shared<platform::MemoryKeychain>());
    TestSigningBundle bundle;
    TunnelProtocolConfiguration protocol;
    protocol.providerConfiguration =
        JsonValue{{"tunnelConfig", SignedTunnelConfigurationBuilder(lane).base64()},
                  {"reviewSafeClientPublicKey", TunnelFixtureValues::clientPublicKeyBase64()}};
    // A fixed instant, not the clock, so the outcome does not depend on the day of the run; the
    // literal carries the milliseconds that `required` asks for.
    const Date now = *text::parseISO8601("2030-05-01T06:00:00.000Z", text::FractionalSeconds::required);

    for (auto _ : state) {
        // Loaded anew in each iteration, so reading the provider configuration is timed too.
        TunnelConfiguration config = loadTunnelConfiguration(&protocol);
        const std::string key = reviewSafeClientPublicKey(&protocol);
        verifyLocalIdentityBinding(config, key);
        const auto renewed = resolveActiveLeaseJournal(config, now, bundle.bundle());
        // Comes last because it takes what the journal step returned.
        verifyTunnelConfiguration(config, bundle.bundle(), now, renewed);
        benchmark::DoNotOptimize(config);
    }
    platform::KeychainStores::reset();
}

void BM_StartTimeCheckWireGuard(benchmark::State& state)
{
    startTimeCheck(state, TunnelFixtureLane::wireGuard);
}
void BM_StartTimeCheckXrayFlexiblePort(benchmark::State& state)
{
    startTimeCheck(state, TunnelFixtureLane::xrayFlexiblePort);
}

BENCHMARK(BM_StartTimeCheckWireGuard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartTimeCheckXrayFlexiblePort)->Unit(benchmark::kMicrosecond);

} // namespace
