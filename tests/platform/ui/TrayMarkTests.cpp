#include "platform/ui/TrayMark.h"
#include "tests/testsupport/ScreenshotHarness.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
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

// How well the mark on the panel reads: the larger lightness difference to the panel of its rim (opaque pixels
// beside clear ones, which draw the silhouette) or of its body (the other opaque pixels).
double readsOn(const QImage& mark, const QColor& background)
{
    const auto alpha = [&](int x, int y) {
        return x < 0 || y < 0 || x >= mark.width() || y >= mark.height() ? 0.0 : mark.pixelColor(x, y).alphaF();
    };
    double rim = 0, body = 0;
    int rims = 0, bodies = 0;
    for (int y = 0; y < mark.height(); ++y)
        for (int x = 0; x < mark.width(); ++x) {
            if (alpha(x, y) < 0.9)
                continue;
            const double difference = std::abs(mark.pixelColor(x, y).lightnessF() - background.lightnessF());
            if (alpha(x - 1, y) < 0.1 || alpha(x + 1, y) < 0.1 || alpha(x, y - 1) < 0.1 || alpha(x, y + 1) < 0.1) {
                rim += difference;
                ++rims;
            } else {
                body += difference;
                ++bodies;
            }
        }
    return std::max(rims ? rim / rims : 0, bodies ? body / bodies : 0);
}

// The drawn mark reads on dark and light panels alike, whatever the window's
// palette: a panel's colour is not the window's (GNOME's top bar stays dark over a light theme).
TEST(TrayMarkTest, TheDrawnMarkReadsOnDarkAndLightPanelsAlike)
{
    struct Case {
        const char* name;
        QColor background;
    };
    const Case panels[] = {{"black", QColor(Qt::black)},
                           {"dark", QColor(0x24, 0x24, 0x24)},
                           {"grey", QColor(0x90, 0x90, 0x90)},
                           {"light", QColor(0xF6, 0xF5, 0xF4)},
                           {"white", QColor(Qt::white)}};
    const auto paths = QIcon::themeSearchPaths();
    QIcon::setThemeSearchPaths({});
    const QIcon icon = trayIcon(kMark);
    for (const int side : {16, 22, 64}) {
        SCOPED_TRACE(side);
        const QImage mark = icon.pixmap(side).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        ASSERT_EQ(mark.size(), QSize(side, side));
        EXPECT_EQ(mark, trayMarkImage(kMark, TrayMarkVariant::outlined, side));
        for (const auto& c : panels) {
            SCOPED_TRACE(c.name);
            EXPECT_GT(readsOn(mark, c.background), 0.4);
        }
    }
    // Pictures of the mark at the panel's size and larger, on each panel.
    QImage strip(40 * std::size(panels), 112, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&strip);
    for (std::size_t i = 0; i < std::size(panels); ++i) {
        painter.fillRect(QRect(int(i) * 40, 0, 40, 112), panels[i].background);
        painter.drawPixmap(int(i) * 40 + 9, 8, icon.pixmap(22));
        painter.drawPixmap(int(i) * 40 + 4, 40, icon.pixmap(32));
        painter.drawPixmap(int(i) * 40 + 12, 84, icon.pixmap(16));
    }
    painter.end();
    strip.save(QString::fromStdString(korvel::testing::screenshotDirectory() / "tray-mark-outlined-on-panels.png"));
    QIcon::setThemeSearchPaths(paths);
}

// A grey symbolic icon of the theme's (the icon a package might bring) reads at about 1.3:1 on a light X panel,
// whose host shows it as it is: the tray keeps the outlined mark.
TEST(TrayMarkTest, AThemesSymbolicIconDoesNotReplaceTheOutlinedMark)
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
    ASSERT_TRUE(QIcon::hasThemeIcon(QStringLiteral("korvelvpn-symbolic")));
    const QIcon icon = trayIcon(kMark);
    EXPECT_TRUE(icon.name().isEmpty());
    EXPECT_EQ(icon.pixmap(22).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              trayMarkImage(kMark, TrayMarkVariant::outlined, 22));
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(name);
}

} // namespace
