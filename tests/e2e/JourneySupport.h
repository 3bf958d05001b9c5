#pragma once

#include "platform/testing/ManualClocks.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tools/world/FarSide.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace korvel::e2e {

// Virtual time that keeps up with real time. The service and the tunnel host date what they send by the real clock,
// and the application refuses a receipt dated well ahead of its own: virtual time must not fall behind, neither
// while a step of the loop takes longer than planned on a loaded machine nor while the test works between waits.
// One set of clocks at a time (a test's).
struct RealTimeAnchor {
    const ManualClocks* clocks = nullptr;
    std::chrono::steady_clock::time_point keptUpAt;
};
inline RealTimeAnchor& realTimeAnchor()
{
    static RealTimeAnchor anchor;
    return anchor;
}
inline double realUnixSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// How far a test has moved virtual time past the real time (a jump over a pause), read on the world's threads.
inline std::atomic<double>& virtualTimeAhead()
{
    static std::atomic<double> ahead{0};
    return ahead;
}
// The world's time: the application's, so a jump of the test moves the service's dates along with it.
inline Date worldNow()
{
    return Date::fromUnixSeconds(realUnixSeconds() + virtualTimeAhead().load());
}
// Sets the wall clock to the real time, from which keepUpWithRealTime moves it on.
inline void setToRealTime(ManualClocks& clocks)
{
    clocks.setWallNow(Date::fromUnixSeconds(realUnixSeconds()));
    realTimeAnchor() = {&clocks, std::chrono::steady_clock::now()};
    virtualTimeAhead() = 0;
}
// Moves every clock on by the real time that passed since the last call (or since setToRealTime).
inline void keepUpWithRealTime(ManualClocks& clocks)
{
    auto& anchor = realTimeAnchor();
    const auto now = std::chrono::steady_clock::now();
    if (anchor.clocks == &clocks)
        clocks.advance(now - anchor.keptUpAt);
    anchor = {&clocks, now};
    virtualTimeAhead() = clocks.wallNow().timeIntervalSince1970() - realUnixSeconds();
}

// Runs the event loop until done() holds or the real-time limit passes. Under manual clocks virtual time moves
// along with real time meanwhile, so the application's polls and time-outs keep working.
template <class Predicate>
bool waitInRealTime(ScopedManualClocks* manualClocks, Predicate done, std::chrono::milliseconds limit)
{
    if (!manualClocks)
        return runEventLoopUntil(done, limit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        keepUpWithRealTime(manualClocks->clocks());
        if (runEventLoopUntil(done, std::chrono::milliseconds(10)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

inline bool mentions(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// `ip route get` of an address: the way an ordinary packet to it would take.
inline std::string routeOf(const std::string& address)
{
    std::string output;
    korvel::testing::runProgram({"ip", "route", "get", address}, &output);
    return output;
}

// UDP echoes to the far side's inner address, one after another, on a thread of its own until stopped.
class EchoStream {
public:
    explicit EchoStream(std::string address)
        : thread_([this, address] {
              for (int n = 0; !stop_; ++n) {
                  if (world::udpEchoOnce(address, 7, "echo " + std::to_string(n), 2000))
                      ++answered_;
                  else
                      ++lost_;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // pacing only
              }
          })
    {
    }
    ~EchoStream() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int answered() const { return answered_; }
    int lost() const { return lost_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> lost_{0};
    std::thread thread_;
};

} // namespace korvel::e2e
