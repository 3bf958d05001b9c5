// The support centre's small pieces: cards, status rows, fact chips and the input chrome.
#include "app/style/PremiumPalette.h"
#include "app/views/common/SupportInputStyle.h"
#include "app/views/support/SupportCenterComponents.h"
#include "tests/app/views/support/SupportCentreTestSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace korvel::testing {
namespace {

// Builds the widgets directly, without a backend value, and checks three things: geometry, palette
// roles and grabbed pixels compared with PremiumPalette. Where a size or pixel depends on layout,
// the widget is resized and shown, and drainEventLoop() runs before anything is read. The status
// row and the fact chip are asked for names, widths and height hints without being shown.
class SupportCentreComponentsTest : public SupportCentreTest {};

TEST_F(SupportCentreComponentsTest, PanelsSpanTheWidthInEitherVariant)
{
    for (bool dark : {false, true}) {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        // Without margins the panel's width equals the host's 400, so the check below measures the
        // panel itself.
        layout->setContentsMargins(0, 0, 0, 0);
        auto* panel = new SupportPanel(dark);
        auto* content = new QLabel(QStringLiteral("short"));
        panel->addContent(content);
        // A row that sets its own colours keeps them inside either card.
        auto* row = new SupportStatusRow("Refund status", "Refund in review", "doc.text.magnifyingglass",
                                         PremiumPalette::danger);
        panel->addContent(row);
        layout->addWidget(panel);
        host.resize(400, 200);
        host.show();
        drainEventLoop();
        EXPECT_EQ(panel->width(), 400);
        EXPECT_EQ(content->x(), 18);
        EXPECT_EQ(panel->palette().color(QPalette::WindowText),
                  (dark ? PremiumPalette::onBrand : PremiumPalette::ink).qColor());
        const QImage image = panel->grab().toImage();
        // Mid-width and 4 pixels down lies clear of the rounded corners, so the sample is plain
        // card fill.
        const QColor fill = image.pixelColor(image.width() / 2, 4);
        EXPECT_EQ(fill, (dark ? PremiumPalette::ink : PremiumPalette::surface).qColor()) << dark;
        // The corner lies outside the rounded card.
        EXPECT_NE(image.pixelColor(0, 0), fill);
        // Labels without text are skipped, since they show no text colour. In the dark card the
        // panel's own WindowText is onBrand, so a row label with that colour would have taken it
        // over from the card.
        for (QLabel* label : row->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) {
                EXPECT_NE(label->palette().color(QPalette::WindowText).rgb(), PremiumPalette::onBrand.qColor().rgb())
                    << dark;
            }
        }
    }
}

TEST_F(SupportCentreComponentsTest, StatusRowsReadAsOneElementAndKeepTheirSymbolColumn)
{
    // An unknown symbol name yields a null pixmap, yet its label must stay 24 wide so that the
    // texts of all rows line up.
    SupportStatusRow row("Service credit", "Service time added 12h", "no.such.symbol", PremiumPalette::brand);
    EXPECT_EQ(row.accessibleName().toStdString(), "Service credit, Service time added 12h");
    // Relies on the symbol label being the first label child of the row.
    auto* symbol = row.findChildren<QLabel*>().front();
    EXPECT_EQ(symbol->width(), 24);
    EXPECT_TRUE(symbol->pixmap().isNull());

    SupportSnapshotFact fact("A fact long enough to need more than two lines when the chip is narrow", "eye.slash.fill",
                             PremiumPalette::brand);
    // At its preferred width the chip needs one line, which gives the base height for the
    // comparisons.
    const int oneLine = fact.heightForWidth(fact.sizeHint().width());
    // 60 pixels would wrap into more lines than 160, so equal heights show that the chip stops
    // growing at a line limit. The next check shows that this limit is above one line.
    EXPECT_EQ(fact.heightForWidth(160), fact.heightForWidth(60));
    EXPECT_GT(fact.heightForWidth(160), oneLine);
}

TEST_F(SupportCentreComponentsTest, InputChromeKeepsItsMinimumAndPlaceholderRules)
{
    auto* line = new QLineEdit;
    // The placeholder is set before the styling, so the checks below also show that
    // supportInputStyle keeps its text and colour.
    supportInputPlaceholder(line, "Subject");
    SupportInputFrame* frame = supportInputStyle(line, 48);
    EXPECT_EQ(frame->minimumHeight(), 48);
    EXPECT_EQ(line->parentWidget(), frame);
    EXPECT_EQ(line->placeholderText().toStdString(), "Subject");
    EXPECT_EQ(line->palette().color(QPalette::PlaceholderText), PremiumPalette::inkMuted.qColor());
    EXPECT_EQ(line->palette().color(QPalette::Text), PremiumPalette::ink.qColor());
    EXPECT_EQ(frame->layout()->contentsMargins(), QMargins(14, 12, 14, 12));

    auto* text = new QPlainTextEdit;
    supportInputPlaceholder(text, "Message");
    std::unique_ptr<SupportInputFrame> multi(supportInputStyle(text, 120));
    // With this size (150, 0) is the middle of the top edge and (150, 60) the centre, away from
    // the corners and from the placeholder's first line.
    multi->resize(300, 120);
    multi->show();
    drainEventLoop();
    EXPECT_GE(multi->height(), 120);
    const QImage image = multi->grab().toImage();
    // The outline runs along the edge of the white fill.
    EXPECT_EQ(image.pixelColor(150, 0).rgb(), PremiumPalette::hairline.qColor().rgb());
    EXPECT_EQ(image.pixelColor(150, 60).rgb(), PremiumPalette::surface.qColor().rgb());
    // The frame has no parent, so the test deletes it, and the line edit goes with it as its
    // child.
    delete frame;
    renderScreenshot(*multi, "support-input-message");
}

} // namespace
} // namespace korvel::testing
