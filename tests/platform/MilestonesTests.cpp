#include "platform/log/Milestones.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using korvel::platform::Milestones;

namespace {

// The sink is process-wide: each test leaves it off.
struct SinkOff {
    ~SinkOff() { Milestones::setSink(nullptr); }
};

TEST(MilestonesTest, MarksReachTheSinkOnlyWhileOneIsSet)
{
    SinkOff off;
    std::vector<Milestones::Mark> seen;
    Milestones::mark("before");
    EXPECT_FALSE(Milestones::enabled());
    const auto start = Milestones::now();
    Milestones::setSink([&](std::string_view name, std::int64_t at) { seen.push_back({std::string(name), at}); });
    EXPECT_TRUE(Milestones::enabled());
    Milestones::mark("first");
    Milestones::mark("second");
    Milestones::setSink(nullptr);
    EXPECT_FALSE(Milestones::enabled());
    Milestones::mark("after");

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "first");
    EXPECT_EQ(seen[1].name, "second");
    EXPECT_GE(seen[0].nanoseconds, start);
    EXPECT_GE(seen[1].nanoseconds, seen[0].nanoseconds);
    EXPECT_LE(seen[1].nanoseconds, Milestones::now());
}

// What the tunnel host writes is read back whole from between other lines, from several threads at once.
TEST(MilestonesTest, LinesWrittenFromThreadsAreReadBackWhole)
{
    SinkOff off;
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    Milestones::writeLinesTo(pipe[1]);
    constexpr int threads = 4, marksEach = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < marksEach; ++i)
                Milestones::mark("worker " + std::to_string(t) + " mark " + std::to_string(i));
        });
    for (auto& worker : workers)
        worker.join();
    Milestones::setSink(nullptr);
    ::close(pipe[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);

    const auto marks = Milestones::parseLines("[host] info: something else\n" + text);
    ASSERT_EQ(marks.size(), static_cast<std::size_t>(threads * marksEach));
    std::vector<int> next(threads, 0);
    for (const auto& mark : marks) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(mark.name.c_str(), "worker %d mark %d", &t, &i), 2) << mark.name;
        ASSERT_TRUE(t >= 0 && t < threads);
        // Each thread's marks come in its own order.
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
    }
}

TEST(MilestonesTest, ParsingTakesOnlyWholeMarkLines)
{
    struct Case {
        const char* text;
        std::vector<Milestones::Mark> marks;
    };
    const Case cases[] = {
        {"", {}},
        {"korvel-milestone 12 start received\n", {{"start received", 12}}},
        // Another writer's lines around it, and a name with spaces.
        {"[a:b] info: x\nkorvel-milestone 5 a b c\n[a:b] info: y\n", {{"a b c", 5}}},
        // The last line is still being written.
        {"korvel-milestone 1 one\nkorvel-milestone 2 tw", {{"one", 1}}},
        // No number, no name, no space between, a prefix inside another line.
        {"korvel-milestone x one\nkorvel-milestone 3\nkorvel-milestone 3 \nkorvel-milestone 4x\n"
         "note: korvel-milestone 5 five\n",
         {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Milestones::parseLines(c.text), c.marks) << c.text;
}

} // namespace
