#include "tests/support/ScreenshotHarness.h"

#include "platform/testing/ManualClocks.h"

#include <QCoreApplication>
#include <QLayout>
#include <QPixmap>

namespace korvel::testing {

std::filesystem::path screenshotDirectory()
{
    // Test executables live in <build>/tests.
    const std::filesystem::path build =
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()).parent_path();
    const auto directory = build / "screenshots";
    std::filesystem::create_directories(directory);
    return directory;
}

std::filesystem::path renderScreenshot(QWidget& widget, const std::string& name, QSize size)
{
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    if (size.isEmpty())
        size = widget.sizeHint().expandedTo(QSize(320, 120));
    widget.resize(size);
    widget.show();
    if (widget.layout()) {
        widget.layout()->activate();
        if (widget.hasHeightForWidth()) {
            const int needed = widget.heightForWidth(size.width());
            if (needed > size.height())
                widget.resize(size.width(), needed);
        }
    }
    drainEventLoop();
    const QPixmap image = widget.grab();
    const auto path = screenshotDirectory() / (name + ".png");
    image.save(QString::fromStdString(path.string()), "PNG");
    return path;
}

} // namespace korvel::testing
