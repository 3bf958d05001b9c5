#include "tests/e2e/LinkWatch.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvel::e2e {
namespace {

// Loopback traffic never counts as sent on the link, also while the watch is being opened: a frame heard before
// the watch was tied to the link would read as a leak.
TEST(LinkWatchTest, HearsOnlyItsOwnLink)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(testing::prepareStandInNetwork());
    std::atomic<bool> stop{false};
    std::thread flood([&stop] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        while (!stop)
            ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(fd);
    });
    std::multiset<std::string> heard;
    for (int i = 0; i < 200 && heard.empty(); ++i) {
        LinkWatch watch("kvphys0");
        ASSERT_TRUE(watch.ok());
        heard = watch.finish();
    }
    stop = true;
    flood.join();
    EXPECT_TRUE(heard.empty()) << *heard.begin();

    // What does leave through the link is heard (the gateway's link address is set, so nothing waits for ARP).
    testing::ipOutput({"neighbour", "replace", "192.0.2.1", "lladdr", "02:00:00:00:00:01", "dev", "kvphys0"});
    LinkWatch watch("kvphys0");
    ASSERT_TRUE(watch.ok());
    const auto sent = watch.finishAfterSentinel();
    EXPECT_TRUE(sent.empty()) << *sent.begin();
}

} // namespace
} // namespace korvel::e2e
