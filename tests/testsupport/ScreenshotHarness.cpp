/*
 * Renders a widget without showing it on a display, saves the picture as a PNG and turns cut-off
 * or overlapping text into test failures. renderScreenshot drives the rest: it settles the size
 * and layout, ends running animations through a temporary animation driver, grabs the image and
 * then hands the same widget to layoutFaults. That check first collects the visible text widgets
 * with their clipped rectangles, then measures each against its own needs and compares them in
 * pairs. It reads live geometry, so the layout must have run before it.
 */
#include "tests/testsupport/ScreenshotHarness.h"

#include "platform/testing/ManualClocks.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <chrono>

namespace korvel::testing {
namespace {

// Rounding of fractional font metrics; less than this is no visible fault.
constexpr int slack = 1;

// The pointer is borrowed from the widget tree, so an entry is good only while that tree is left
// alone, as it is within one layoutFaults call.
struct TextWidget {
    const QWidget* widget;
    QRect shown; // in root coordinates, clipped by every ancestor
};

// An empty result makes collect pass over the widget, so a kind not handled here is not checked
// itself, though its children still are.
QString textOf(const QWidget& widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(&widget))
        return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget))
        return button->text();
    if (const auto* text = qobject_cast<const QTextEdit*>(&widget))
        return text->toPlainText();
    return {};
}

std::string describe(const QWidget& widget, const QWidget& root)
{
    // mapTo needs root to be an ancestor of the widget; collect ensures this by descending from
    // root.
    const QPoint at = widget.mapTo(&root, QPoint(0, 0));
    QString name = widget.objectName().isEmpty() ? QString() : QStringLiteral(" #") + widget.objectName();
    return std::string(widget.metaObject()->className()) + name.toStdString() + " \"" +
           textOf(widget).left(60).toStdString() + "\" at " + std::to_string(at.x()) + "," + std::to_string(at.y()) +
           " " + std::to_string(widget.width()) + "x" + std::to_string(widget.height());
}

// The part of widget a person can see: its frame clipped by each ancestor up to root.
QRect shownRect(const QWidget& widget, const QWidget& root)
{
    QRect shown(widget.mapTo(&root, QPoint(0, 0)), widget.size());
    // A label 200 wide at x 10, in a parent 150 wide at x 0, keeps x 10 to 149, a width of 140.
    // Root is left out of the loop because its own rect is applied last.
    for (const QWidget* up = widget.parentWidget(); up && up != &root; up = up->parentWidget())
        shown &= QRect(up->mapTo(&root, QPoint(0, 0)), up->size());
    return shown & root.rect();
}

void collect(const QWidget& widget, const QWidget& root, std::vector<TextWidget>& out)
{
    for (QObject* child : widget.children()) {
        auto* w = qobject_cast<QWidget*>(child);
        // A hidden or window child drops out with its whole subtree. isVisibleTo asks about
        // visibility relative to root, so the answer does not depend on root itself being shown.
        if (!w || w->isWindow() || !w->isVisibleTo(&root))
            continue;
        if (!textOf(*w).trimmed().isEmpty()) {
            // A widget clipped away entirely, such as one scrolled out of view, is left out of
            // both the fit and the overlap checks.
            const QRect shown = shownRect(*w, root);
            if (!shown.isEmpty())
                out.push_back({w, shown});
        }
        // Text widgets are searched too, since they can hold further text widgets.
        collect(*w, root, out);
    }
}

bool isAncestor(const QWidget* ancestor, const QWidget* widget)
{
    for (const QWidget* up = widget->parentWidget(); up; up = up->parentWidget())
        if (up == ancestor)
            return true;
    return false;
}

void fitFaults(const QWidget& widget, const QWidget& root, std::vector<std::string>& out)
{
    const QSize hint = widget.sizeHint();
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        // The size hint of a wrapped label assumes a width of its own choosing, so the height is
        // asked for at the width the label really has.
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            // With a slack of 1, a label 40 px high passes when it needs 41 and is reported when
            // it needs 42.
            if (needed > label->height() + slack)
                out.push_back(describe(widget, root) + ": needs " + std::to_string(needed) + " px of height");
        } else if (hint.width() > label->width() + slack || hint.height() > label->height() + slack) {
            out.push_back(describe(widget, root) + ": needs " + std::to_string(hint.width()) + "x" +
                          std::to_string(hint.height()));
        }
    } else if (qobject_cast<const QTextEdit*>(&widget)) {
        // A text that wraps to its width (it scrolls nothing, so what does not fit is cut off).
        const int needed = widget.hasHeightForWidth() ? widget.heightForWidth(widget.width()) : 0;
        // An edit that does not offer height for width leaves needed at 0 and is not reported
        // here.
        if (needed > widget.height() + slack)
            out.push_back(describe(widget, root) + ": needs " + std::to_string(needed) + " px of height");
    } else if (hint.width() > widget.width() + slack) {
        out.push_back(describe(widget, root) + ": needs " + std::to_string(hint.width()) + " px of width");
    }
    // geometry() is in the parent's coordinates, hence the comparison with the parent's rect. The
    // clipped rectangle from collect could not show an overrun, as the part outside is already cut
    // off.
    if (const QWidget* parent = widget.parentWidget(); parent && &widget != &root) {
        if (!parent->rect().adjusted(-slack, -slack, slack, slack).contains(widget.geometry()))
            out.push_back(describe(widget, root) + ": runs past its parent " + parent->metaObject()->className());
    }
}

} // namespace

std::vector<std::string> layoutFaults(const QWidget& root)
{
    std::vector<TextWidget> shown;
    collect(root, root, shown);
    std::vector<std::string> out;
    for (const auto& item : shown)
        fitFaults(*item.widget, root, out);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // Starting at i + 1 reports each pair once and keeps a widget from being compared with
        // itself.
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            const auto* a = shown[i].widget;
            const auto* b = shown[j].widget;
            // A text widget nested in another covers it by construction, so such a pair is no
            // overlap.
            if (isAncestor(a, b) || isAncestor(b, a))
                continue;
            const QRect common = shown[i].shown & shown[j].shown;
            // Both dimensions must exceed the slack: a shared strip 1 px wide passes however tall
            // it is, while a common area of 2x2 px is reported.
            if (common.width() > slack && common.height() > slack)
                out.push_back(describe(*a, root) + " overlaps " + describe(*b, root));
        }
    }
    return out;
}

namespace {

// Drives the thread's animations while installed, in jumps long enough to end any that ends.
class JumpingAnimationDriver final : public QAnimationDriver {
public:
    qint64 elapsed() const override { return elapsed_; }
    void jump()
    {
        // The clock moves before advance(), which makes Qt read elapsed() to update its
        // animations. One jump is 3,600,000 ms.
        elapsed_ += std::chrono::milliseconds(std::chrono::hours(1)).count();
        advance();
    }

private:
    qint64 elapsed_ = 0;
};

} // namespace

void finishAnimations()
{
    // Qt's own animations (a field's clear button fading in) belong to no widget, so the thread's clock of
    // animations is moved on instead of each animation.
    drainEventLoop();
    JumpingAnimationDriver driver;
    // While installed, this driver replaces the default one for the thread, so animation time
    // moves only through jump().
    driver.install();
    // An ended animation may start the next; an endless one keeps the driver running, so the rounds are few.
    for (int round = 0; round < 4 && driver.isRunning(); ++round) {
        driver.jump();
        // Lets queued reactions to an ended animation run, which may start the next one, before
        // isRunning() is asked again.
        drainEventLoop();
    }
    driver.uninstall();
}

std::filesystem::path screenshotDirectory()
{
    // Test executables live in <build>/tests.
    const std::filesystem::path build =
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()).parent_path();
    // An executable in /b/tests gives /b/screenshots, whatever the working directory is.
    const auto directory = build / "screenshots";
    std::filesystem::create_directories(directory);
    return directory;
}

std::filesystem::path renderScreenshot(QWidget& widget, const std::string& name, QSize size,
                                       const std::function<bool()>& shows)
{
    // Has to be set before show(), or the widget would appear on the display.
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    // QSize counts as empty when either side is 0 or less, so 464x0 also falls back to the hint. A
    // hint of 200x300 then becomes 320x300.
    if (size.isEmpty())
        size = widget.sizeHint().expandedTo(QSize(320, 120));
    widget.resize(size);
    widget.show();
    if (widget.layout()) {
        widget.layout()->activate();
        if (widget.hasHeightForWidth()) {
            // The height only ever grows: 464x560 with a need of 610 becomes 464x610, while a need
            // of 500 changes nothing.
            const int needed = widget.heightForWidth(size.width());
            if (needed > size.height())
                widget.resize(size.width(), needed);
        }
    }
    drainEventLoop();
    finishAnimations();
    drainEventLoop();
    // Checked right before the grab, after the last event loop run. The failure does not end the
    // function, so the picture is still written and can be looked at.
    if (shows && !shows())
        ADD_FAILURE() << name << ": the screen is not in the state the picture is meant for";
    const QPixmap image = widget.grab();
    const auto path = screenshotDirectory() / (name + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(path.string()), "PNG")) << path;
    for (const auto& fault : layoutFaults(widget))
        ADD_FAILURE() << name << ": " << fault;
    return path;
}

} // namespace korvel::testing
