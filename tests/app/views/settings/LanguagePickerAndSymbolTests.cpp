/*
 * Checks the language picker against its store, and the symbol pictures against their cache, their
 * folder and the worker threads that draw them ahead. The picker tests drive the combo box by its
 * signal and read the store back. The symbol tests compare pixels, since a wrongly kept picture
 * would still be a valid one. Directory, QPixmapCache and global thread pool are shared by the
 * process, so the tests clear, restore or drain them at set points.
 */
#include "app/copy/AppLanguageStore.h"
#include "app/views/settings/AppLanguageSettingsPicker.h"
#include "platform/ui/SymbolImage.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <QComboBox>
#include <QLabel>
#include <QPixmapCache>
#include <QThreadPool>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace korvel {
namespace {

class LanguagePickerTest : public AppViewTest {};

TEST_F(LanguagePickerTest, RowsAreEachLanguageInItselfInFixedOrder)
{
    // The list stands for the system's preferred languages; its first entry leads to Simplified
    // Chinese, which the selected row below confirms.
    AppLanguageStore store(*defaults, {"zh-Hans-CN"});
    AppLanguageSettingsPicker picker(store, AppCopy::current());
    ASSERT_EQ(picker.menu()->count(), 3);
    EXPECT_EQ(picker.menu()->itemText(0).toStdString(), "简体中文");
    EXPECT_EQ(picker.menu()->itemText(1).toStdString(), "English");
    EXPECT_EQ(picker.menu()->itemText(2).toStdString(), "日本語");
    EXPECT_EQ(picker.label()->text().toStdString(), "语言");
    EXPECT_EQ(picker.menu()->currentIndex(), 0);
    EXPECT_EQ(picker.menu()->accessibleName().toStdString(), "语言");
    EXPECT_EQ(picker.menu()->accessibleDescription().toStdString(), "选择后立即更新科维VPN的界面语言");
    EXPECT_EQ(picker.menu()->objectName(), "appLanguagePicker");
}

TEST_F(LanguagePickerTest, ChoosingARowSetsTheStoreAndARebuiltPickerFollows)
{
    AppLanguageStore store(*defaults, {"en-US"});
    AppLanguageSettingsPicker picker(store, AppCopy::current());
    int changes = 0;
    QObject::connect(&store, &ObservableObject::didChange, [&] { ++changes; });

    // Emitting the signal runs the connected slots but does not move the combo box by itself, so
    // the new current text shows that the picker follows the store.
    emit picker.menu()->activated(2);
    EXPECT_EQ(store.selection(), AppLanguage::japanese);
    EXPECT_EQ(picker.menu()->currentText().toStdString(), "日本語");
    // Choosing the row that is already selected must not notify again; the count stays at one
    // after two signals.
    emit picker.menu()->activated(2);
    EXPECT_EQ(changes, 1);

    // The first picker was built with the earlier copy. A new one takes the copy for the language
    // just chosen, which gives the Japanese label.
    AppLanguageSettingsPicker rebuilt(store, AppCopy::current());
    EXPECT_EQ(rebuilt.label()->text().toStdString(), "言語");
    EXPECT_EQ(rebuilt.menu()->currentIndex(), 2);
}

class SymbolImageTest : public AppViewTest {};

// One picture request. The size is in logical pixels and the ratio scales it, so size 16 at ratio
// 2 gives 32 by 32 device pixels.
struct SymbolCase {
    const char* name;
    int size;
    QColor color;
    qreal ratio;
};

TEST_F(SymbolImageTest, EveryUsedNameHasAnImage)
{
    const std::vector<std::string> used{"globe",
                                        "key.horizontal.fill",
                                        "trash.fill",
                                        "arrow.up.right.square.fill",
                                        "exclamationmark.circle.fill",
                                        "hand.raised.fill",
                                        "apple.logo",
                                        "clock.arrow.circlepath",
                                        "arrow.clockwise.circle.fill",
                                        "checkmark.circle.fill",
                                        "checkmark.circle",
                                        "exclamationmark.triangle.fill",
                                        "xmark.octagon.fill"};
    for (const auto& name : used) {
        // Looking up the file and drawing it are checked apart, so a failure tells a missing file
        // from one that cannot be drawn.
        EXPECT_TRUE(platform::SymbolImage::file(name).has_value()) << name;
        const QPixmap image = platform::SymbolImage::pixmap(name, 16, Qt::red);
        EXPECT_FALSE(image.isNull()) << name;
    }
    // Walks the names the class itself knows, so an entry added there without its file fails even
    // if the list above was not extended.
    for (auto name : platform::SymbolImage::knownNames()) {
        EXPECT_TRUE(platform::SymbolImage::file(name).has_value()) << name;
    }
    EXPECT_TRUE(platform::SymbolImage::pixmap("no.such.symbol", 16, Qt::red).isNull());
}

TEST_F(SymbolImageTest, SymbolsTakeTheirColour)
{
    const QImage image = platform::SymbolImage::pixmap("trash.fill", 32, QColor(184, 36, 41)).toImage();
    bool sawColour = false;
    for (int y = 0; y < image.height() && !sawColour; ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Only fully opaque pixels count, since a soft edge carries partial alpha and may read
            // back with slightly different colour values.
            if (pixel.alpha() == 255 && pixel.red() == 184 && pixel.green() == 36) {
                sawColour = true;
                // Leaves the current row only; the flag in the outer loop's condition then ends
                // the search.
                break;
            }
        }
    EXPECT_TRUE(sawColour);
}

// Pictures are kept between calls: each must still be the one its name, size, colour, ratio and folder give.
TEST_F(SymbolImageTest, AnotherColourSizeRatioOrFolderGivesAnotherPicture)
{
    using platform::SymbolImage;
    const QColor red(184, 36, 41);
    const QPixmap base = SymbolImage::pixmap("trash.fill", 16, red);
    EXPECT_EQ(SymbolImage::pixmap("trash.fill", 16, red).toImage(), base.toImage());
    // Each case changes one property of the base picture: colour, alpha, size, ratio, then name.
    // Leaving any of them out of the cache key would return the base picture for that case.
    const SymbolCase cases[] = {
        {"trash.fill", 16, QColor(20, 120, 200), 1},
        {"trash.fill", 16, QColor(184, 36, 41, 128), 1},
        {"trash.fill", 24, red, 1},
        {"trash.fill", 16, red, 2},
        {"globe", 16, red, 1},
    };
    for (const auto& c : cases) {
        const QPixmap image = SymbolImage::pixmap(c.name, c.size, c.color, c.ratio);
        EXPECT_NE(image.toImage(), base.toImage()) << c.name << " " << c.size << " " << c.ratio;
        EXPECT_EQ(image.size(), QSize(c.size, c.size) * c.ratio);
        EXPECT_EQ(image.devicePixelRatio(), c.ratio);
        // The most opaque pixel is drawn in the asked colour; a translucent colour leaves no pixel opaque (strokes
        // that cross add up, so it may be more opaque than the colour itself).
        const QImage pixels = image.toImage().convertToFormat(QImage::Format_ARGB32);
        // Starts fully transparent, so the first pixel with any alpha replaces it, and among equal
        // ones the first is kept.
        QColor strongest(0, 0, 0, 0);
        for (int y = 0; y < pixels.height(); ++y)
            for (int x = 0; x < pixels.width(); ++x)
                if (pixels.pixelColor(x, y).alpha() > strongest.alpha())
                    strongest = pixels.pixelColor(x, y);
        // Pixmaps may hold colours multiplied by alpha, and reading them back rounds. At alpha 128
        // a red of 184 is stored as 92 and comes back as 183, hence the tolerance of one.
        EXPECT_NEAR(strongest.red(), c.color.red(), 1) << c.name;
        EXPECT_NEAR(strongest.green(), c.color.green(), 1) << c.name;
        EXPECT_NEAR(strongest.blue(), c.color.blue(), 1) << c.name;
        if (c.color.alpha() == 255)
            EXPECT_EQ(strongest.alpha(), 255) << c.name;
        else
            EXPECT_LT(strongest.alpha(), 255) << c.name;
    }

    // Another folder with its own file under the same name.
    testing::TemporaryDirectory folder;
    {
        // The inner block closes the stream before the picture is read. The rectangle fills the
        // whole view box, so every pixel of the result must have the asked colour.
        std::ofstream svg(folder.path() / "trash-2.svg");
        svg << R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"
            << R"(<rect width="24" height="24" fill="currentColor"/></svg>)";
    }
    SymbolImage::setDirectory(folder.path());
    const QImage square = SymbolImage::pixmap("trash.fill", 16, red).toImage();
    // The folder setting is global, so it is put back before the checks and later pictures come
    // from the usual folder again.
    SymbolImage::setDirectory(std::nullopt);
    EXPECT_EQ(square.pixelColor(0, 0).rgba(), red.rgba());
    EXPECT_EQ(square.pixelColor(15, 15).rgba(), red.rgba());
    // Name, size and colour match the square just drawn, so this fails if that picture were still
    // kept after the folder changed back.
    EXPECT_EQ(SymbolImage::pixmap("trash.fill", 16, red).toImage(), base.toImage());
}

// A picture drawn ahead on a worker is the one drawn where it is needed, whether the worker finished, had not
// started (the paint draws it itself), or was asked for more often than are kept.
TEST_F(SymbolImageTest, APictureDrawnAheadIsTheOneDrawnInPlace)
{
    using platform::SymbolImage;
    const SymbolCase cases[] = {
        {"power", 23, QColor(14, 41, 38), 1},
        {"gearshape", 22, QColor(82, 106, 101, 140), 1},
        {"hourglass", 38, QColor(69, 87, 94), 2},
    };
    // Empties the cache first, so that a picture already kept there is not compared with itself.
    const auto drawnInPlace = [](const SymbolCase& c) {
        QPixmapCache::clear();
        return SymbolImage::pixmap(c.name, c.size, c.color, c.ratio);
    };
    const auto expectSame = [](const QPixmap& ahead, const QPixmap& inPlace, const char* name) {
        // Two null pictures would compare equal, so the one drawn ahead must first be shown to
        // exist.
        EXPECT_FALSE(ahead.isNull()) << name;
        EXPECT_EQ(ahead.devicePixelRatio(), inPlace.devicePixelRatio()) << name;
        EXPECT_EQ(ahead.toImage(), inPlace.toImage()) << name;
    };

    for (const auto& c : cases) {
        QPixmapCache::clear();
        SymbolImage::prepare(c.name, c.size, c.color, c.ratio);
        // Makes sure the worker has finished, so this loop covers the case where the picture is
        // ready before it is needed.
        QThreadPool::globalInstance()->waitForDone();
        const QPixmap ahead = SymbolImage::pixmap(c.name, c.size, c.color, c.ratio);
        expectSame(ahead, drawnInPlace(c), c.name);
    }

    // Every worker busy: the paint does not wait behind them.
    {
        QPixmapCache::clear();
        auto* pool = QThreadPool::globalInstance();
        std::promise<void> release;
        // A shared future can be copied into each blocking task, so one set_value frees them all.
        const std::shared_future<void> released = release.get_future().share();
        // As many blockers as the pool has threads keep each thread occupied, so the task from
        // prepare stays in the queue.
        const int workers = pool->maxThreadCount();
        for (int i = 0; i < workers; ++i)
            pool->start([released] { released.wait(); });
        const SymbolCase& c = cases[0];
        SymbolImage::prepare(c.name, c.size, c.color, c.ratio);
        // The workers are freed only after this call returns. If it waited for the queued task,
        // the test would hang here.
        const QPixmap drawn = SymbolImage::pixmap(c.name, c.size, c.color, c.ratio);
        // Must come before waitForDone, which would otherwise wait for tasks that nothing
        // releases.
        release.set_value();
        pool->waitForDone();
        expectSame(drawn, drawnInPlace(c), c.name);
    }

    // More asked for ahead than are kept, none painted: the latest still come from the workers, and every one is
    // still right.
    QPixmapCache::clear();
    // Asks for 50 pictures, sizes 10 to 59, without painting any in between.
    for (int size = 10; size < 60; ++size)
        SymbolImage::prepare("globe", size, Qt::darkGreen);
    QThreadPool::globalInstance()->waitForDone();
    std::vector<QImage> ahead;
    // All pictures are collected before the comparison starts, because drawnInPlace clears the
    // cache on each call. Size 10 lands at index 0 and size 59 at index 49.
    for (int size = 10; size < 60; ++size)
        ahead.push_back(SymbolImage::pixmap("globe", size, Qt::darkGreen).toImage());
    for (int size = 10; size < 60; ++size)
        EXPECT_EQ(ahead[std::size_t(size - 10)], drawnInPlace({"globe", size, Qt::darkGreen, 1}).toImage()) << size;

    // An unknown name stays without a picture; off the GUI thread nothing is drawn ahead.
    SymbolImage::prepare("no.such.symbol", 16, Qt::red);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(SymbolImage::pixmap("no.such.symbol", 16, Qt::red).isNull());
    // QPixmap belongs to the GUI thread, so a call from another thread must do no harm. Joining at
    // once ends that thread before the picture is asked for here, where it is drawn as usual.
    std::thread([] { SymbolImage::prepare("globe", 16, Qt::red); }).join();
    EXPECT_FALSE(SymbolImage::pixmap("globe", 16, Qt::red).isNull());
}

} // namespace
} // namespace korvel
