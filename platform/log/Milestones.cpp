/*
 * Records named moments with a monotonic timestamp and passes them to one process-wide sink, which
 * writeLinesTo sets up to print text lines that parseLines reads back. The writer and the parser
 * share linePrefix, so the format has to change in both together.
 */
#include "platform/log/Milestones.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace korvel::platform {

namespace {

constexpr std::string_view linePrefix = "korvel-milestone ";

struct SinkState {
    std::mutex mutex;
    Milestones::Sink sink;
};

SinkState& sinkState()
{
    static SinkState* state = new SinkState;
    return *state;
}

} // namespace

std::int64_t Milestones::now()
{
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    // Widened before multiplying: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void Milestones::setSink(Sink sink)
{
    auto& state = sinkState();
    std::lock_guard guard(state.mutex);
    state.sink = std::move(sink);
    // Only a cheap hint for mark(). A thread may see the old value for a moment, so record()
    // checks the sink again under the lock.
    enabled_.store(static_cast<bool>(state.sink), std::memory_order_relaxed);
}

void Milestones::writeLinesTo(int descriptor)
{
    setSink([descriptor](std::string_view name, std::int64_t nanoseconds) {
        // One write per line, so lines of other writers to the same descriptor never cut into it.
        char line[256];
        // The cap of 200 keeps the line whole: 17 prefix characters, at most 20 for the number, a
        // space, 200 for the name and a newline make 239, below the 256 of the buffer.
        const int length = std::snprintf(line, sizeof line, "%.*s%lld %.*s\n", static_cast<int>(linePrefix.size()),
                                         linePrefix.data(), static_cast<long long>(nanoseconds),
                                         static_cast<int>(std::min<std::size_t>(name.size(), 200)), name.data());
        if (length <= 0)
            return;
        // Only an interrupted write is repeated; after other errors the mark is dropped.
        while (::write(descriptor, line, static_cast<std::size_t>(length)) < 0 && errno == EINTR) {
        }
    });
}

void Milestones::record(std::string_view name)
{
    // Taken before the lock, so waiting for another thread does not shift the time. Marks can
    // therefore reach the sink slightly out of order.
    const std::int64_t at = now();
    auto& state = sinkState();
    std::lock_guard guard(state.mutex);
    // Runs with the mutex held, so a sink must not set a mark or call setSink.
    if (state.sink)
        state.sink(name, at);
}

std::vector<Milestones::Mark> Milestones::parseLines(std::string_view text)
{
    std::vector<Mark> marks;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A line cut short (the writer still writing) has no newline yet and is left for the next read.
        if (end == std::string_view::npos || line.substr(0, linePrefix.size()) != linePrefix)
            continue;
        line.remove_prefix(linePrefix.size());
        std::int64_t nanoseconds = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), nanoseconds);
        // Demands a number, one space and a nonempty name. "korvel-milestone 12 up" gives the name
        // "up" at 12; further spaces belong to the name.
        if (error != std::errc() || rest == line.data() + line.size() || *rest != ' ' ||
            rest + 1 == line.data() + line.size())
            continue;
        marks.push_back({std::string(rest + 1, line.data() + line.size()), nanoseconds});
    }
    return marks;
}

} // namespace korvel::platform
