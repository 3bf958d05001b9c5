#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform {

// Moments of a flow (a connect, say) on CLOCK_MONOTONIC, the one clock every process of the machine shares, so a
// benchmark can put the application's and the tunnel host's moments on one time line. Off unless a benchmark
// turns it on; a mark then costs one relaxed load and nothing else.
class Milestones {
public:
    struct Mark {
        std::string name;
        std::int64_t nanoseconds = 0;
        bool operator==(const Mark&) const = default;
    };
    using Sink = std::function<void(std::string_view name, std::int64_t nanoseconds)>;

    // Every mark goes to the sink from here on (from whichever thread marks, one at a time); an empty sink turns
    // the marks off again.
    static void setSink(Sink sink);
    // Every mark is written to the descriptor as one line (the tunnel host uses its standard error, which whoever
    // started it reads). The descriptor is the caller's and stays open.
    static void writeLinesTo(int descriptor);
    // The marks among the lines of a text (what writeLinesTo wrote, between anything else), in order.
    static std::vector<Mark> parseLines(std::string_view text);

    static bool enabled() { return enabled_.load(std::memory_order_relaxed); }
    static void mark(std::string_view name)
    {
        if (enabled())
            record(name);
    }
    // The clock the marks are taken on, in nanoseconds.
    static std::int64_t now();

private:
    static void record(std::string_view name);
    inline static std::atomic<bool> enabled_{false};
};

inline void milestone(std::string_view name)
{
    Milestones::mark(name);
}

} // namespace korvel::platform
