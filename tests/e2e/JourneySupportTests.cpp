#include "tests/e2e/JourneySupport.h"

#include <gtest/gtest.h>

namespace korvel::e2e {
namespace {

// A journey's virtual clock keeps up with real time, which dates what the service and the tunnel host send: a
// receipt dated well ahead of the application's clock is refused. Slow turns of the loop stand for a loaded
// machine; the work between waits (clicks, looks at the window) counts too.
TEST(JourneySupportTest, VirtualTimeKeepsUpWithRealTime)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void(ScopedManualClocks&)> spend;
    };
    const std::vector<Case> cases{
        {"waiting on a slow loop",
         [](ScopedManualClocks& manual) {
             EXPECT_FALSE(waitInRealTime(
                 &manual,
                 [] {
                     std::this_thread::sleep_for(30ms);
                     return false;
                 },
                 1200ms));
         }},
        {"working between waits that end at once",
         [](ScopedManualClocks& manual) {
             for (int step = 0; step < 12; ++step) {
                 std::this_thread::sleep_for(100ms);
                 EXPECT_TRUE(waitInRealTime(
                     &manual, [] { return true; }, 1s));
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedManualClocks manual;
        setToRealTime(manual.clocks());
        const auto realStart = std::chrono::system_clock::now();
        c.spend(manual);
        const auto realNow = std::chrono::system_clock::now();
        const double real = std::chrono::duration<double>(realNow - realStart).count();
        const double behind = std::chrono::duration<double>(realNow.time_since_epoch()).count() -
                              manual.clocks().wallNow().timeIntervalSince1970();
        // At most the last turn of the loop, never ahead.
        EXPECT_GE(behind, -0.05) << "in " << real << " s";
        EXPECT_LE(behind, real * 0.4) << "in " << real << " s";
    }
}

} // namespace
} // namespace korvel::e2e
