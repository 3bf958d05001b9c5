/*
 * Checks what ProcessInfo reports about the running process: environment, identifier, uptime,
 * memory and XDG directories. Tests that need particular variables set them through ScopedEnv,
 * which puts the previous state back at the end of the block.
 */
#include "platform/process/ProcessInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

using namespace korvel;
using namespace korvel::platform;

namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    // A null value unsets the variable, which differs from setting it to an empty string.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that did not exist before is removed again, not left empty.
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ProcessInfoTest, Environment)
{
    {
        ScopedEnv set("KORVEL_TEST_VARIABLE", "value");
        EXPECT_EQ(ProcessInfo::environment("KORVEL_TEST_VARIABLE"), "value");
    }
    {
        ScopedEnv empty("KORVEL_TEST_VARIABLE", "");
        EXPECT_EQ(ProcessInfo::environment("KORVEL_TEST_VARIABLE"), ""); // empty is not absent
    }
    // Both scopes have ended, so the variable is back to being unset.
    EXPECT_EQ(ProcessInfo::environment("KORVEL_TEST_VARIABLE"), std::nullopt);
    EXPECT_EQ(ProcessInfo::processIdentifier(), static_cast<int>(::getpid()));
}

TEST(ProcessInfoTest, UptimeNeverRunsBackwards)
{
    auto first = ProcessInfo::systemUptime();
    auto second = ProcessInfo::systemUptime();
    EXPECT_GT(first.count(), 0);
    // Equal readings are allowed, as two calls may fall within one clock tick.
    EXPECT_GE(second, first);
}

TEST(ProcessInfoTest, MemoryFigures)
{
    auto memory = ProcessInfo::memory();
    ASSERT_TRUE(memory);
    EXPECT_GT(memory->residentBytes, 0u);
    EXPECT_GE(memory->peakResidentBytes, memory->residentBytes);
    EXPECT_GE(memory->virtualBytes, memory->residentBytes);

    // The peak has to come from VmHWM, 20 kB or 20480 bytes; VmPeak with its 99 kB is there to be
    // ignored. The varying blanks after the tabs must be skipped.
    auto parsed = ProcessInfo::parseProcStatus("Name:\tx\nVmPeak:\t 99 kB\nVmSize:\t  300 kB\nVmHWM:\t 20 kB\n"
                                               "VmRSS:\t 10 kB\nThreads:\t3\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->residentBytes, 10u * 1024);
    EXPECT_EQ(parsed->peakResidentBytes, 20u * 1024);
    EXPECT_EQ(parsed->virtualBytes, 300u * 1024);
    EXPECT_FALSE(ProcessInfo::parseProcStatus("Name:\tkthread\nThreads:\t1\n")); // kernel threads have none
}

TEST(ProcessInfoTest, XdgDirectories)
{
    // A fixed HOME makes the fallback paths predictable; absolute XDG values take precedence over
    // it.
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv data("XDG_DATA_HOME", "/data");
        ScopedEnv config("XDG_CONFIG_HOME", "/config");
        ScopedEnv cache("XDG_CACHE_HOME", "/cache");
        EXPECT_EQ(ProcessInfo::dataHomeDirectory(), "/data");
        EXPECT_EQ(ProcessInfo::configHomeDirectory(), "/config");
        EXPECT_EQ(ProcessInfo::cacheHomeDirectory(), "/cache");
    }
    {
        // Relative values are ignored, as the XDG rules say.
        ScopedEnv data("XDG_DATA_HOME", "relative");
        // Unset variables take the same route as the relative one, to the default below HOME.
        ScopedEnv config("XDG_CONFIG_HOME", nullptr);
        ScopedEnv cache("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(ProcessInfo::dataHomeDirectory(), "/home/tester/.local/share");
        EXPECT_EQ(ProcessInfo::configHomeDirectory(), "/home/tester/.config");
        EXPECT_EQ(ProcessInfo::cacheHomeDirectory(), "/home/tester/.cache");
    }
}

} // namespace
