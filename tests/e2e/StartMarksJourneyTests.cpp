#include "platform/log/Milestones.h"
#include "tests/e2e/EndToEndFixture.h"

#include <algorithm>
#include <mutex>

namespace korvel::e2e {
namespace {

using platform::Milestones;

// Where each mark sits on one connect's time line, from the application's and the host's marks together.
std::vector<std::string> namesInOrder(std::vector<Milestones::Mark> marks)
{
    std::stable_sort(marks.begin(), marks.end(),
                     [](const auto& a, const auto& b) { return a.nanoseconds < b.nanoseconds; });
    std::vector<std::string> names;
    for (const auto& mark : marks)
        if (std::find(names.begin(), names.end(), mark.name) == names.end())
            names.push_back(mark.name);
    return names;
}

// A benchmark asks the host for the moments of its start: they come on its standard error, on the clock the
// application's marks use, so the two make one time line in the order the connect takes.
TEST_F(EndToEndTest, TheHostsStartMarksFitBetweenTheApplicationsOnOneClock)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    hostTimingMarks = true;
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    std::mutex lock;
    std::vector<Milestones::Mark> marks;
    Milestones::setSink([&](std::string_view name, std::int64_t at) {
        std::lock_guard guard(lock);
        marks.push_back({std::string(name), at});
    });
    struct SinkOff {
        ~SinkOff() { Milestones::setSink(nullptr); }
    } off;
    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    Milestones::setSink(nullptr);

    const auto hostMarks = Milestones::parseLines(hostLog());
    ASSERT_FALSE(hostMarks.empty()) << hostLog();
    std::vector<Milestones::Mark> all = hostMarks;
    {
        std::lock_guard guard(lock);
        all.insert(all.end(), marks.begin(), marks.end());
    }
    const auto names = namesInOrder(all);
    const auto at = [&](const std::string& name) {
        return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    const std::vector<std::string> expected = {
        "app: configuration requested", "app: configuration fetched", "app: profile saved",
        "host: start received",         "host: device opened",        "host: configuration verified",
        "host: endpoint known",         "host: core verified",        "host: network settings applied",
        "host: core library loaded",    "host: core started",         "host: tunnel started",
        "host: status connected",       "app: host seen connected",   "app: probe answered",
        "app: runtime ready",           "app: journal confirmed",     "app: on-demand rules saved",
        "app: connected published"};
    std::string seen;
    for (const auto& name : names)
        seen += "  " + name + "\n";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_LT(at(expected[i]), static_cast<int>(names.size())) << "no mark " << expected[i] << "\n" << seen;
        if (i > 0) {
            EXPECT_LT(at(expected[i - 1]), at(expected[i])) << expected[i - 1] << " / " << expected[i] << "\n" << seen;
        }
    }
    // The core's handshake finished before the probe's answer came back through it.
    EXPECT_LT(at("host: handshake complete"), at("app: probe answered")) << seen;
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

} // namespace
} // namespace korvel::e2e
