/*
 * Logs with a capture sink installed and checks the order and fields of the entries it receives.
 */
#include "platform/log/Logger.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvel::platform;

namespace {

TEST(LoggerTest, CaptureSinkSeesEveryLevel)
{
    std::vector<Logger::Entry> entries;
    Logger::setCaptureSink([&](const Logger::Entry& e) { entries.push_back(e); });
    Logger log("com.korvel.vpn", "tests");
    log.info("one");
    log.notice("two %s %n"); // format directives are plain text
    log.error("three");
    // The sink refers to the local vector, so it must be cleared before the test returns.
    Logger::setCaptureSink(nullptr);
    log.info("not captured");

    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].subsystem, "com.korvel.vpn");
    EXPECT_EQ(entries[0].category, "tests");
    EXPECT_EQ(entries[0].level, LogLevel::info);
    // A notice is recorded as defaultLevel, not as info.
    EXPECT_EQ(entries[1].level, LogLevel::defaultLevel);
    EXPECT_EQ(entries[1].message, "two %s %n");
    EXPECT_EQ(entries[2].level, LogLevel::error);
    EXPECT_EQ(entries[2].message, "three");
}

} // namespace
