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

// Runs the event loop until done() holds or the real-time limit passes. Under manual clocks virtual time moves
// along with real time meanwhile, so the application's polls and time-outs keep working.
template <class Predicate>
bool waitInRealTime(ScopedManualClocks* manualClocks, Predicate done, std::chrono::milliseconds limit)
{
    if (!manualClocks)
        return runEventLoopUntil(done, limit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (runEventLoopUntil(done, std::chrono::milliseconds(10)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        manualClocks->clocks().advance(std::chrono::milliseconds(10));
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
