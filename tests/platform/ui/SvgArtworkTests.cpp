#include "platform/ui/SvgArtwork.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QThreadPool>

#include <fstream>

namespace korvel {
namespace {

QImage drawn(QSvgRenderer& renderer)
{
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(2, 3, 34, 34));
    painter.end();
    return image;
}

class SvgArtworkTest : public AppViewTest {};

// However the file was parsed (on a worker called off before it started, on one that ran, or where it is asked
// for), every caller gets the one renderer, on the GUI thread, drawing what a renderer of the file draws.
TEST_F(SvgArtworkTest, EveryCallerDrawsTheOneParsedFileOnTheGuiThread)
{
    korvel::testing::TemporaryDirectory folder;
    const struct {
        const char* what;
        bool prepared;
        bool workerDone;
    } cases[] = {{"taken at once", true, false}, {"worker done", true, true}, {"never prepared", false, false}};
    int round = 0;
    for (const auto& c : cases) {
        const auto file = folder.path() / ("mark-" + std::to_string(round) + ".svg");
        std::ofstream(file) << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 20 20\">"
                            << "<rect x=\"" << 2 + round << "\" y=\"3\" width=\"11\" height=\"9\" rx=\"3\" "
                            << "fill=\"#0a786e\" fill-opacity=\"0.7\"/><circle cx=\"13\" cy=\"13\" r=\"5\" "
                            << "fill=\"#e03c3c\"/></svg>";
        ++round;
        if (c.prepared) {
            platform::SvgArtwork::prepare(file);
            platform::SvgArtwork::prepare(file);
        }
        if (c.workerDone)
            QThreadPool::globalInstance()->waitForDone();
        const auto renderer = platform::SvgArtwork::renderer(file);
        ASSERT_TRUE(renderer) << c.what;
        ASSERT_TRUE(renderer->isValid()) << c.what;
        EXPECT_EQ(renderer->thread(), QCoreApplication::instance()->thread()) << c.what;
        EXPECT_EQ(platform::SvgArtwork::renderer(file), renderer) << c.what;
        QSvgRenderer direct(QString::fromStdString(file.string()));
        const QImage expected = drawn(direct);
        EXPECT_EQ(drawn(*renderer), expected) << c.what;
        EXPECT_GT(expected.pixelColor(20, 10).alpha(), 0) << c.what;
    }
    QThreadPool::globalInstance()->waitForDone();
}

// A file that is not there, or not SVG, is a renderer that draws nothing; it is not parsed again on each paint.
TEST_F(SvgArtworkTest, AnUnreadableFileIsAnInvalidRendererKeptForLaterCallers)
{
    korvel::testing::TemporaryDirectory folder;
    const auto garbled = folder.path() / "garbled.svg";
    std::ofstream(garbled) << "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect";
    for (const auto& file : {folder.path() / "missing.svg", garbled}) {
        platform::SvgArtwork::prepare(file);
        QThreadPool::globalInstance()->waitForDone();
        const auto renderer = platform::SvgArtwork::renderer(file);
        ASSERT_TRUE(renderer) << file;
        EXPECT_FALSE(renderer->isValid()) << file;
        EXPECT_EQ(platform::SvgArtwork::renderer(file), renderer) << file;
    }
}

} // namespace
} // namespace korvel
