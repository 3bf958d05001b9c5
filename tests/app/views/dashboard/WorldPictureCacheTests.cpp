#include "app/views/dashboard/ConnectionWorldMap.h"
#include "app/views/dashboard/WorldPictureCache.h"
#include "platform/bundle/Bundle.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <QPainter>
#include <QSvgRenderer>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

namespace korvel {
namespace {

using crypto::Sha256Digest;

QImage samplePicture(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgba(x % 256, y % 256, (x * y) % 256, 255));
    return image;
}

std::string fileContents(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void overwriteFile(const std::filesystem::path& file, const std::string& data)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
    ::chmod(file.c_str(), 0600);
}

TEST(WorldPictureCacheTest, APictureComesBackOnlyForItsSizeAndSource)
{
    testing::TemporaryDirectory directory;
    const WorldPictureCache cache(directory.path() / "world-map");
    const Sha256Digest source = crypto::sha256(std::string_view("map one"));
    const QImage picture = samplePicture({37, 11});
    ASSERT_EQ(cache.save(picture, source), 0);

    EXPECT_EQ(cache.load({37, 11}, source), picture);
    EXPECT_TRUE(cache.load({38, 11}, source).isNull());
    EXPECT_TRUE(cache.load({37, 12}, source).isNull());
    EXPECT_TRUE(cache.load({37, 11}, crypto::sha256(std::string_view("map two"))).isNull());

    // A few sizes are kept, the ones saved last.
    for (int width = 20; width < 24; ++width)
        ASSERT_EQ(cache.save(samplePicture({width, 7}), source), 0);
    EXPECT_EQ(cache.load({23, 7}, source), samplePicture({23, 7}));
    EXPECT_EQ(cache.load({20, 7}, source), samplePicture({20, 7}));
    EXPECT_TRUE(cache.load({37, 11}, source).isNull());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache.folder()), {}), 4);
}

TEST(WorldPictureCacheTest, ADamagedFileIsAMiss)
{
    testing::TemporaryDirectory directory;
    const WorldPictureCache cache(directory.path());
    const Sha256Digest source = crypto::sha256(std::string_view("map"));
    ASSERT_EQ(cache.save(samplePicture({9, 4}), source), 0);
    const auto file = directory.path() / "world-9x4.raw";
    const std::string good = fileContents(file);
    ASSERT_EQ(good.size(), 64u + 9 * 4 * 4);

    std::string otherMagic = good;
    otherMagic[0] = 'X';
    std::string otherDigest = good;
    otherDigest[40] ^= 1;
    const std::pair<const char*, std::string> cases[] = {
        {"cut off", good.substr(0, good.size() - 1)},
        {"header only", good.substr(0, 64)},
        {"empty", ""},
        {"longer", good + "x"},
        {"other magic", otherMagic},
        {"other digest", otherDigest},
    };
    for (const auto& [name, data] : cases) {
        overwriteFile(file, data);
        EXPECT_TRUE(cache.load({9, 4}, source).isNull()) << name;
    }
    overwriteFile(file, good);
    EXPECT_FALSE(cache.load({9, 4}, source).isNull());
    // Someone else's readable file is not taken either.
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(cache.load({9, 4}, source).isNull());
    EXPECT_TRUE(WorldPictureCache({}).load({9, 4}, source).isNull());
}

class WorldPictureTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = platform::Bundle::main().bundleURL(); }
    void TearDown() override { platform::Bundle::setMain(std::make_shared<platform::Bundle>(previous_)); }

    // A bundle whose world map is a rectangle of the colour.
    void useMap(const std::string& name, const char* colour)
    {
        const auto bundle = directory_.path() / (name + ".app");
        std::filesystem::create_directories(bundle / "Contents" / "Resources" / "map");
        std::ofstream(bundle / "Contents" / "Resources" / "map" / "ConnectionWorldMap.svg")
            << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 10'><rect x='2' y='2' width='8' height='4' "
               "fill='"
            << colour << "'/></svg>";
        platform::Bundle::setMain(std::make_shared<platform::Bundle>(bundle));
    }

    testing::TemporaryDirectory directory_;
    std::filesystem::path previous_;
};

TEST_F(WorldPictureTest, ASavedDrawingIsReadBackByTheNextPictureUntilTheMapChanges)
{
    const auto cache = std::make_shared<const WorldPictureCache>(directory_.path() / "cache");
    useMap("red", "#ff0000");
    // The window's content settles: two sizes are drawn before the save, and both are kept.
    RegionalConnectionMap::WorldPicture first(cache);
    const QImage drawn = first.at({200, 100}, 1).toImage();
    const QImage settled = first.at({190, 95}, 1).toImage();
    ASSERT_TRUE(first.needsSaving());
    first.saveInBackground();
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_FALSE(first.needsSaving());

    RegionalConnectionMap::WorldPicture second(cache);
    EXPECT_EQ(second.at({200, 100}, 1).toImage(), drawn);
    EXPECT_EQ(second.at({190, 95}, 1).toImage(), settled);
    EXPECT_FALSE(second.needsSaving());

    // Read ahead on a worker thread, the same pictures come back; one read ahead for another size is passed by.
    RegionalConnectionMap::WorldPicture ahead(cache);
    ahead.prepare({200, 100}, 1);
    EXPECT_EQ(ahead.at({200, 100}, 1).toImage(), drawn);
    ahead.prepare({300, 150}, 1);
    EXPECT_EQ(ahead.at({190, 95}, 1).toImage(), settled);
    ahead.prepare({400, 200}, 1);
    const QImage unsaved = ahead.at({400, 200}, 1).toImage();
    EXPECT_EQ(unsaved.size(), QSize(400, 200));
    EXPECT_TRUE(ahead.needsSaving());
    QThreadPool::globalInstance()->waitForDone();

    // A different map is drawn again, not taken from the cache.
    useMap("blue", "#0000ff");
    RegionalConnectionMap::WorldPicture third(cache);
    const QImage redrawn = third.at({200, 100}, 1).toImage();
    EXPECT_NE(redrawn, drawn);
    EXPECT_EQ(redrawn.pixelColor(50, 40), QColor(0, 0, 255));
    EXPECT_TRUE(third.needsSaving());

    // Without a cache nothing is kept.
    RegionalConnectionMap::WorldPicture plain;
    plain.at({200, 100}, 1);
    EXPECT_FALSE(plain.needsSaving());
}

TEST_F(WorldPictureTest, APictureNotSavedIsDrawnAheadOnAWorkerAsTheGuiThreadWouldDrawIt)
{
    const auto cache = std::make_shared<const WorldPictureCache>(directory_.path() / "cache");
    useMap("red", "#ff0000");
    RegionalConnectionMap::WorldPicture here(cache);
    const QImage drawnHere = here.at({200, 100}, 1).toImage();

    // The map's layout settles through another size first.
    RegionalConnectionMap::WorldPicture ahead(cache);
    ahead.prepare({300, 150}, 1);
    ahead.prepare({200, 100}, 1);
    QThreadPool::globalInstance()->waitForDone();
    // Drawn when it was asked for: the map changing afterwards does not reach it.
    useMap("blue", "#0000ff");
    EXPECT_EQ(ahead.at({200, 100}, 1).toImage(), drawnHere);
    EXPECT_TRUE(ahead.needsSaving());
    ahead.saveInBackground();
    QThreadPool::globalInstance()->waitForDone();
    useMap("red", "#ff0000");
    RegionalConnectionMap::WorldPicture next(cache);
    EXPECT_EQ(next.at({200, 100}, 1).toImage(), drawnHere);
    EXPECT_FALSE(next.needsSaving());

    // A map that cannot be read leaves only the fill, which is not kept for the next launch.
    const auto broken = directory_.path() / "broken.app";
    std::filesystem::create_directories(broken / "Contents" / "Resources" / "map");
    std::ofstream(broken / "Contents" / "Resources" / "map" / "ConnectionWorldMap.svg") << "<svg";
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(broken));
    RegionalConnectionMap::WorldPicture unreadable(cache);
    unreadable.prepare({120, 60}, 1);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(unreadable.at({120, 60}, 1).toImage().pixelColor(30, 20), QColor(234, 242, 239));
    EXPECT_FALSE(unreadable.needsSaving());
}

TEST_F(WorldPictureTest, APictureWhoseWorkerHasNotStartedIsDrawnWhereItIsAskedFor)
{
    useMap("red", "#ff0000");
    RegionalConnectionMap::WorldPicture here;
    const QImage drawnHere = here.at({200, 100}, 1).toImage();

    // Every worker of the pool is busy until released (by the test, or after 20 s at the latest).
    QThreadPool& pool = *QThreadPool::globalInstance();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> timedOut{false};
    std::atomic<int> busy{0};
    for (int i = 0; i < pool.maxThreadCount(); ++i)
        pool.start([&, released] {
            ++busy;
            if (released.wait_for(std::chrono::seconds(20)) == std::future_status::timeout)
                timedOut = true;
        });
    while (busy.load() < pool.maxThreadCount())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Nothing saved: the worker would read the cache, then draw.
    RegionalConnectionMap::WorldPicture ahead(std::make_shared<const WorldPictureCache>(directory_.path() / "cache"));
    ahead.prepare({200, 100}, 1);
    const QImage taken = ahead.at({200, 100}, 1).toImage();
    const bool waitedForThePool = timedOut.load();
    release.set_value();
    pool.waitForDone();
    EXPECT_FALSE(waitedForThePool);
    EXPECT_EQ(taken, drawnHere);
}

// The map as the SVG renderer draws it, with no help.
QImage referenceMap(QSize size)
{
    const auto file = platform::Bundle::main().resourcesDirectory() / "map" / "ConnectionWorldMap.svg";
    QSvgRenderer renderer(QString::fromStdString(file.string()));
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(234, 242, 239));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.setAspectRatioMode(Qt::IgnoreAspectRatio);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

double differingShare(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
    std::size_t differing = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int column = 0; column < x.width(); ++column) {
            const QRgb p = x.pixel(column, row), q = y.pixel(column, row);
            if (std::abs(qRed(p) - qRed(q)) > 5 || std::abs(qGreen(p) - qGreen(q)) > 5 ||
                std::abs(qBlue(p) - qBlue(q)) > 5)
                ++differing;
        }
    return double(differing) / (double(x.width()) * x.height());
}

TEST_F(WorldPictureTest, TheCoastlineDrawnAsAHairlineLooksAsTheSvgSays)
{
    platform::Bundle::setMain(
        std::make_shared<platform::Bundle>(std::filesystem::path(KORVEL_TEST_BUNDLE_DIR).parent_path()));
    ASSERT_TRUE(
        std::filesystem::exists(platform::Bundle::main().resourcesDirectory() / "map" / "ConnectionWorldMap.svg"));
    // The full-width strip: its coastline is under a pixel wide, so it is drawn as a hairline. Leaving the
    // coastline out, or drawing it twice as wide, changes about 3 % and 4 % of the pixels.
    const QSize size(1302, 524);
    RegionalConnectionMap::WorldPicture picture;
    const QImage drawn = picture.at(QSizeF(size), 1).toImage();
    ASSERT_EQ(drawn.size(), size);
    EXPECT_LT(differingShare(drawn, referenceMap(size)), 0.012);

    // What counts is the picture's pixels, however many points they stand for.
    RegionalConnectionMap::WorldPicture sharp;
    EXPECT_EQ(sharp.at(QSizeF(651, 262), 2).toImage(), drawn);

    // Larger, the coastline is wider than a pixel and is drawn as before.
    const QSize large(1900, 765);
    RegionalConnectionMap::WorldPicture wide;
    EXPECT_EQ(differingShare(wide.at(QSizeF(large), 1).toImage(), referenceMap(large)), 0.0);
}

} // namespace
} // namespace korvel
