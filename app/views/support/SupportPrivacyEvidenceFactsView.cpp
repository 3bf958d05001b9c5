/*
 * Makes the fact chips and places them by hand, with no layout object. isHorizontal is the one
 * test that both heightForWidth and arrange ask, so the height a parent reserves agrees with the
 * placement a resize makes. The chips are made once, in the row's constructor, as its children.
 */
#include "app/views/support/SupportPrivacyEvidenceFactsView.h"

#include "app/style/PremiumPalette.h"
#include "app/views/support/SupportCenterComponents.h"

#include <QResizeEvent>

#include <algorithm>

namespace korvel {

namespace {

constexpr int horizontalSpacing = 10;
constexpr int verticalSpacing = 8;

} // namespace

std::vector<SupportSnapshotFact*> SupportPrivacyEvidenceFactsView::makeFacts(QWidget* parent) const
{
    if (!showsFacts())
        return {};
    return {new SupportSnapshotFact(std::string(copy.noBrowsingLogs), "eye.slash.fill", PremiumPalette::brand, parent),
            new SupportSnapshotFact(std::string(copy.noDNSLogs), "lock.doc.fill", PremiumPalette::brandLight, parent)};
}

SupportPrivacyEvidenceRow::SupportPrivacyEvidenceRow(const SupportPrivacyEvidenceFactsView& facts, QWidget* parent)
    : QWidget(parent), facts_(facts.makeFacts(this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    if (facts_.empty())
        hide();
}

bool SupportPrivacyEvidenceRow::isHorizontal(int width) const
{
    int ideal = 0;
    for (const auto* fact : facts_)
        ideal += fact->sizeHint().width();
    // One gap fewer than facts; the max keeps the unsigned subtraction from wrapping when there
    // are none. Ideal widths of 120 and 130 need 120 + 130 + 10 = 260, so a width of 260 stands
    // side by side and 259 stacks.
    ideal += horizontalSpacing * int(std::max<std::size_t>(1, facts_.size()) - 1);
    return ideal <= width;
}

QSize SupportPrivacyEvidenceRow::sizeHint() const
{
    int width = 0;
    int height = 0;
    for (const auto* fact : facts_) {
        width += fact->sizeHint().width();
        height = std::max(height, fact->sizeHint().height());
    }
    width += horizontalSpacing * int(std::max<std::size_t>(1, facts_.size()) - 1);
    return {width, height};
}

QSize SupportPrivacyEvidenceRow::minimumSizeHint() const
{
    // Stacked facts need only the width of the widest one, so the widths are not summed as in
    // sizeHint.
    int width = 0;
    for (const auto* fact : facts_)
        width = std::max(width, fact->minimumSizeHint().width());
    return {width, heightForWidth(width)};
}

int SupportPrivacyEvidenceRow::heightForWidth(int width) const
{
    if (facts_.empty())
        return 0;
    if (isHorizontal(width)) {
        int height = 0;
        for (const auto* fact : facts_)
            height = std::max(height, fact->sizeHint().height());
        return height;
    }
    // Starts one gap below zero to cancel the gap added before the first fact: heights 30 and 40
    // give -8 + 38 + 48 = 78.
    int height = -verticalSpacing;
    for (const auto* fact : facts_)
        height += verticalSpacing + fact->heightForWidth(std::min(width, fact->sizeHint().width()));
    return height;
}

void SupportPrivacyEvidenceRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange();
}

void SupportPrivacyEvidenceRow::arrange()
{
    const int width = this->width();
    if (isHorizontal(width)) {
        const int rowHeight = heightForWidth(width);
        int x = 0;
        for (auto* fact : facts_) {
            const QSize ideal = fact->sizeHint();
            // Centres a lower fact in the row: 20 high in a row of 30 starts at y 5.
            fact->setGeometry(x, (rowHeight - ideal.height()) / 2, ideal.width(), ideal.height());
            x += ideal.width() + horizontalSpacing;
        }
        return;
    }
    int y = 0;
    for (auto* fact : facts_) {
        // The same width heightForWidth measures with, so the last fact ends where the reported
        // height does.
        const int w = std::min(width, fact->sizeHint().width());
        const int h = fact->heightForWidth(w);
        fact->setGeometry(0, y, w, h);
        y += h + verticalSpacing;
    }
}

} // namespace korvel
