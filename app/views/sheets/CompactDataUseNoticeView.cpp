/*
 * Shows a data-use notice on a tinted rounded panel: an icon beside three texts, with an optional
 * action button below. The content is kept as a member, and setContent() replaces it and rewrites
 * the labels in place. The button looks up its action at click time, so it follows new content
 * without being reconnected.
 */
#include "app/views/sheets/CompactDataUseNoticeView.h"

#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/WidgetKit.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace korvel {

using platform::qs;

// showsAction decides once whether a button exists; setContent() can change its title but does not
// add or remove it.
CompactDataUseNoticeView::CompactDataUseNoticeView(DataUseNoticeContent notice, bool showsAction, QWidget* parent)
    : QWidget(parent), notice_(std::move(notice))
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(13, 13, 13, 13);
    stack->setSpacing(12);
    // Wraps the icon and texts in one widget, so that a single accessible name can cover them.
    summary_ = new QWidget;
    auto* row = new QHBoxLayout(summary_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(11);
    // Top alignment keeps the icon level with the title when the body wraps over several lines.
    row->addWidget(new ConnectionIconDisc("shield.checkered", premiumFont(platform::TextStyle::callout).pixelSize(),
                                          PremiumPalette::brand),
                   0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    // Reads notice_, because the notice parameter was already moved from in the initializer list.
    title_ = connectionWrappingLabel(notice_.title,
                                     premiumFont(platform::TextStyle::subheadline, platform::FontWeight::semibold),
                                     PremiumPalette::ink);
    column->addWidget(title_);
    privacyPoint_ = connectionWrappingLabel(notice_.privacyPoint,
                                            premiumFont(platform::TextStyle::caption, platform::FontWeight::medium),
                                            PremiumPalette::brand);
    column->addWidget(privacyPoint_);
    body_ = connectionWrappingLabel(notice_.body, premiumFont(platform::TextStyle::caption), PremiumPalette::inkMuted);
    column->addWidget(body_);
    row->addLayout(column, 1);
    platform::setAccessibleName(summary_, qs(notice_.title + ", " + notice_.privacyPoint + ", " + notice_.body));
    stack->addWidget(summary_);
    if (showsAction) {
        action_ = new PremiumButton(PremiumButtonKind::primary, qs(notice_.actionTitle));
        connect(action_, &QAbstractButton::clicked, this, [this] {
            if (notice_.action)
                notice_.action();
        });
        stack->addWidget(action_);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void CompactDataUseNoticeView::setContent(DataUseNoticeContent notice)
{
    // Stored first, since the lines below and the click handler read from the member.
    notice_ = std::move(notice);
    title_->setText(qs(notice_.title));
    privacyPoint_->setText(qs(notice_.privacyPoint));
    body_->setText(qs(notice_.body));
    // The accessible name is a separate string that does not follow the labels; left alone, a
    // screen reader would go on reading the old notice. It is joined as in the constructor.
    platform::setAccessibleName(summary_, qs(notice_.title + ", " + notice_.privacyPoint + ", " + notice_.body));
    if (action_)
        action_->setText(qs(notice_.actionTitle));
}

void CompactDataUseNoticeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Qt paints child widgets after their parent, so the fill stays behind the texts and the
    // button.
    painter.fillPath(platform::continuousRoundedRect(QRectF(rect()), 12), PremiumPalette::brandWash.qColor());
}

} // namespace korvel
