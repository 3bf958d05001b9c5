#include "platform/ui/FontWarmup.h"
#include "platform/ui/TextStyle.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

#include <atomic>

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

// The warm-up's thread resolves the interface's fonts while the GUI thread makes its own: both see the same
// families, and a font made afterwards is the same as one made without the warm-up.
TEST(FontWarmupTest, FontsPreparedOnTheThreadMatchTheWindowsOwn)
{
    std::atomic<bool> prepared = false;
    platform::FontWarmup warmup;
    warmup.applicationReady([&] {
        for (auto script :
             {platform::FontScript::latin, platform::FontScript::simplifiedChinese, platform::FontScript::japanese})
            platform::prepareFonts(script);
        prepared = true;
    });
    warmup.waitForConfiguration();
    const QStringList during = platform::font(platform::TextStyle::body, platform::FontScript::japanese).families();
    warmup.finish();
    EXPECT_TRUE(prepared);
    EXPECT_EQ(platform::font(platform::TextStyle::body, platform::FontScript::japanese).families(), during);
    EXPECT_FALSE(during.isEmpty());
    EXPECT_FALSE(during.first().isEmpty());
}

} // namespace
} // namespace korvel
