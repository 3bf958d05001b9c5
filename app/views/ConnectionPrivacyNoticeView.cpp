/*
 * Builds a data-use notice as a flat strip: a round hand badge beside a title and a detail line, a
 * summary beneath, and a thin rule along the top and bottom edges. The constructor turns the given
 * record into labels once, so another language needs a new widget. detailLine() picks the wording
 * from the caller's no-log flag and touches no widget state. paintEvent() draws just the two
 * rules, since the child widgets paint themselves.
 */
#include "app/views/ConnectionPrivacyNoticeView.h"

#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace korvel {
namespace {

using platform::FontWeight;
using platform::TextStyle;

// Purely decorative, hence hidden from assistive technology; the notice around it carries the
// spoken name and description.
class HandSymbol : public QWidget {
public:
    explicit HandSymbol(QWidget* parent) : QWidget(parent)
    {
        setFixedSize(26, 26);
        platform::setAccessibilityHidden(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(PremiumPalette::brand.withOpacity(0.1).qColor());
        painter.drawEllipse(rect());
        // An offset of (26 - 14) / 2 = 6 centres the 14-point symbol in the 26-point circle.
        painter.drawPixmap(
            QPointF(6, 6),
            platform::SymbolImage::pixmap("hand.raised.fill", 14, PremiumPalette::brand.qColor(), devicePixelRatioF()));
    }
};

// A QLabel cannot cap its lines; cut the text to what two lines of the label's width hold.
void limitToTwoLines(QLabel* label)
{
    // The cap is worked out once from the label's present font, so the font must be set before the
    // call. A line spacing of 16 gives 16 * 2 + 2 = 34.
    label->setMaximumHeight(QFontMetrics(label->font()).lineSpacing() * 2 + 2);
}

} // namespace

// With the flag off, the result is the neutral purpose title alone, so no logging claim reaches
// the screen.
std::string ConnectionPrivacyNoticeView::detailLine(const AppCopy& copy, bool showNoLogClaims)
{
    if (showNoLogClaims)
        return std::string(copy.dataUseNotCollectedTitle) + " \u00B7 " + std::string(copy.noDNSLogs);
    return std::string(copy.dataUsePurposeTitle);
}

ConnectionPrivacyNoticeView::ConnectionPrivacyNoticeView(const AppCopy& copy, bool showNoLogClaims, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("connection-privacy-notice"));
    setAccessibleName(platform::qs(copy.dataUseTitle));
    setAccessibleDescription(platform::qs(copy.dataUseHeroBody));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 12, 0, 12);
    outer->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new HandSymbol(this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(premiumLabel(std::string(copy.dataUseTitle), premiumFont(TextStyle::body, FontWeight::semibold),
                                  PremiumPalette::ink, this));
    auto* detail = premiumLabel(detailLine(copy, showNoLogClaims), premiumFont(TextStyle::caption, FontWeight::bold),
                                PremiumPalette::inkMuted, this);
    limitToTwoLines(detail);
    texts->addWidget(detail);
    header->addLayout(texts, 1);
    header->addSpacing(8);
    outer->addLayout(header);
    auto* summary = premiumLabel(std::string(copy.dataUseHeroBody),
                                 premiumFont(TextStyle::caption, FontWeight::semibold), PremiumPalette::inkMuted, this);
    limitToTwoLines(summary);
    outer->addWidget(summary);
}

void ConnectionPrivacyNoticeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(QRectF(0, 0, width(), 1), PremiumPalette::hairline.qColor());
    // A filled rectangle of height 1 has to start at height() - 1 to stay inside the widget. The
    // 12-point layout margins keep the texts off both rules.
    painter.fillRect(QRectF(0, height() - 1, width(), 1), PremiumPalette::hairline.withOpacity(0.68).qColor());
}

} // namespace korvel
