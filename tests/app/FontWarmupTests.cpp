#include "platform/ui/FontWarmup.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

namespace korvel {
namespace {

// Every way main() can end with a warm-up under way finishes without hanging: the application never made,
// finished before it was ready, and the whole road.
TEST(FontWarmupTest, EveryEndingJoinsTheThread)
{
    {
        platform::FontWarmup unused;
    }
    {
        platform::FontWarmup warmup;
        warmup.waitForConfiguration();
        warmup.finish();
        warmup.finish();
    }
    {
        platform::FontWarmup warmup;
        warmup.applicationReady();
        warmup.waitForConfiguration();
        warmup.finish();
    }
}

// With the warm-up done, fonts resolve as they do without it.
TEST(FontWarmupTest, FontsResolveAfterTheWarmUp)
{
    platform::FontWarmup warmup;
    warmup.applicationReady();
    warmup.waitForConfiguration();
    EXPECT_FALSE(QFontDatabase::families().isEmpty());
    EXPECT_FALSE(QFontInfo(QFont(QStringLiteral("DejaVu Sans"))).family().isEmpty());
    warmup.finish();
}

} // namespace
} // namespace korvel
