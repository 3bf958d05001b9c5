#include "platform/ui/TrayMark.h"
#include "tests/testsupport/ScreenshotHarness.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace korvel::platform;

namespace {

const QString kMark = QStringLiteral(KORVEL_TEST_BUNDLE_DIR "/Resources/brand/KorvelTrayMark.svg");
const std::filesystem::path kSymbolic = KORVEL_TRAY_SYMBOLIC_ICON;

QPalette panel(const QColor& window)
{
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    return palette;
}

// The mean lightness of the mark's opaque pixels on the panel, and of the panel.
double contrastOn(const QImage& mark, const QColor& background)
{
    double sum = 0;
    int count = 0;
    for (int y = 0; y < mark.height(); ++y)
        for (int x = 0; x < mark.width(); ++x) {
            const QColor pixel = mark.pixelColor(x, y);
            if (pixel.alphaF() < 0.9f)
                continue;
            sum += pixel.lightnessF();
            ++count;
        }
    return count == 0 ? 0 : std::abs(sum / count - background.lightnessF());
}

// The mark is seen on dark and light panels alike, in the variant the palette picks.
TEST(TrayMarkTest, TheVariantForThePanelStandsOutOnIt)
{
    struct Case {
        const char* name;
        QColor background;
        TrayMarkVariant variant;
    };
    const Case cases[] = {
        {"dark", QColor(0x24, 0x24, 0x24), TrayMarkVariant::light},
        {"black", QColor(Qt::black), TrayMarkVariant::light},
        {"light", QColor(0xF6, 0xF5, 0xF4), TrayMarkVariant::dark},
        {"grey", QColor(0x90, 0x90, 0x90), TrayMarkVariant::dark},
    };
    QIcon::setThemeSearchPaths({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trayMarkVariant(panel(c.background)), c.variant);
        const QImage mark = trayMarkImage(kMark, c.variant, 64);
        ASSERT_FALSE(mark.isNull());
        EXPECT_GT(contrastOn(mark, c.background), 0.4);
        // The shield's shape, with the letter cut out, not its square.
        const auto alphaAt = [&](int x, int y) { return mark.pixelColor(x * 64 / 128, y * 64 / 128).alpha(); };
        EXPECT_EQ(alphaAt(2, 2), 0);
        EXPECT_EQ(alphaAt(124, 124), 0);
        EXPECT_EQ(alphaAt(53, 65), 0) << "the letter's stem";
        EXPECT_EQ(alphaAt(95, 40), 255);
        EXPECT_EQ(alphaAt(35, 60), 255);
        // What the icon gives is that same variant.
        const QImage fromIcon = trayIcon(kMark, panel(c.background)).pixmap(64).toImage();
        EXPECT_EQ(fromIcon.convertToFormat(QImage::Format_ARGB32_Premultiplied), mark);

        QImage onPanel(96, 96, QImage::Format_ARGB32_Premultiplied);
        onPanel.fill(c.background);
        QPainter painter(&onPanel);
        painter.drawImage(16, 16, mark);
        painter.end();
        onPanel.save(QString::fromStdString(korvel::testing::screenshotDirectory() /
                                            (std::string("tray-mark-") + c.name + ".png")));
    }
    EXPECT_TRUE(trayMarkImage(QStringLiteral("no-such-mark.svg"), TrayMarkVariant::light, 16).isNull());
}

TEST(TrayMarkTest, AThemeWithTheSymbolicIconIsUsedByName)
{
    korvel::testing::TemporaryDirectory directory;
    const auto theme = directory.path() / "hicolor";
    std::filesystem::create_directories(theme / "symbolic/apps");
    std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=Hicolor\nDirectories=symbolic/apps\n\n"
                                            "[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";
    std::filesystem::copy_file(kSymbolic, theme / "symbolic/apps/korvelvpn-symbolic.svg");
    const auto paths = QIcon::themeSearchPaths();
    const auto name = QIcon::themeName();
    QIcon::setThemeSearchPaths({QString::fromStdString(directory.path())});
    QIcon::setThemeName(QStringLiteral("hicolor"));
    const QIcon icon = trayIcon(kMark, panel(Qt::black));
    EXPECT_EQ(icon.name(), kTraySymbolicIconName);
    EXPECT_FALSE(icon.pixmap(22).isNull());
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(name);
}

} // namespace
