#include "app/views/sheets/DataUseDisclosureSheetView.h"

#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPageBackdrop.h"
#include "app/style/PremiumPalette.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace korvel {

using platform::qs;

namespace {

QWidget* disclosureRow(const std::string& systemImage, std::string_view title, std::string_view detail)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new ConnectionIconDisc(systemImage, 17, PremiumPalette::brand), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(5);
    column->addWidget(connectionWrappingLabel(title, premiumFont(platform::TextStyle::headline), PremiumPalette::ink));
    column->addWidget(
        connectionWrappingLabel(detail, premiumFont(platform::TextStyle::subheadline), PremiumPalette::inkMuted));
    layout->addLayout(column, 1);
    row->setAccessibleName(qs(std::string(title) + ", " + std::string(detail)));
    return row;
}

} // namespace

DataUseDisclosureSheetView::DataUseDisclosureSheetView(const AppCopy& copy, std::function<void()> acceptAction,
                                                       std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), acceptAction_(std::move(acceptAction)), dismiss_(std::move(dismiss))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* backdrop = premiumPageBackground(new QWidget);
    outer->addWidget(backdrop);

    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(16, 12, 16, 0);
    notNow_ = new PremiumButton(PremiumButtonKind::secondary, qs(copy.dataUseNotNow));
    notNow_->setRole(PremiumButton::Role::cancel);
    toolbar->addWidget(notNow_);
    toolbar->addStretch(1);
    connect(notNow_, &QAbstractButton::clicked, this, [this] {
        if (dismiss_)
            dismiss_();
    });

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // No Tab stop of its own: it draws no focus and takes no key, so Tab goes from Not now to the answer.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* page = new QWidget;
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(0, 0, 0, 0);
    auto* columnWidget = new QWidget;
    columnWidget->setMaximumWidth(560);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(24);
    centre->addStretch(0);
    centre->addWidget(columnWidget, 1);
    centre->addStretch(0);

    auto* header = new QVBoxLayout;
    header->setSpacing(10);
    auto* hand = new QLabel;
    hand->setPixmap(
        platform::SymbolImage::pixmap("hand.raised.fill", 34, PremiumPalette::brand.qColor(), devicePixelRatioF()));
    platform::setAccessibilityHidden(hand);
    header->addWidget(hand);
    QFont titleFont = premiumFont(platform::TextStyle::largeTitle, platform::FontWeight::bold);
    auto* title = connectionWrappingLabel(copy.dataUseTitle, titleFont, PremiumPalette::ink);
    platform::setAccessibilityHeader(title);
    header->addWidget(title);
    header->addWidget(
        connectionWrappingLabel(copy.dataUseBody, premiumFont(platform::TextStyle::body), PremiumPalette::inkMuted));
    column->addLayout(header);
    column->addWidget(disclosureRow("checkmark.shield.fill", copy.dataUseCollectedTitle, copy.dataUseCollectedBody));
    column->addWidget(disclosureRow("eye.slash.fill", copy.dataUseNotCollectedTitle, copy.dataUseNotCollectedBody));
    column->addWidget(disclosureRow("arrow.triangle.branch", copy.dataUsePurposeTitle, copy.dataUsePurposeBody));
    accept_ = new PremiumButton(PremiumButtonKind::primary, qs(copy.dataUseConnectAction));
    accept_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(accept_);
    column->addStretch(1);
    connect(accept_, &QAbstractButton::clicked, this, [this] {
        if (acceptAction_)
            acceptAction_();
    });
    scroll->setWidget(page);
    // The backdrop behind shows through the scroll area.
    scroll->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);

    auto* inner = new QVBoxLayout(backdrop);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    inner->addLayout(toolbar);
    inner->addWidget(scroll, 1);
    setMinimumSize(minimumSheetSize);
}

platform::Sheet* DataUseDisclosureSheetView::present(QWidget* parent, const AppCopy& copy,
                                                     std::function<void()> acceptAction,
                                                     std::function<void()> dismissed)
{
    auto sheetPointer = std::make_shared<QPointer<platform::Sheet>>();
    auto* view = new DataUseDisclosureSheetView(copy, std::move(acceptAction), [sheetPointer] {
        if (*sheetPointer)
            (*sheetPointer)->dismiss();
    });
    auto* sheet = new platform::Sheet(parent ? parent->window() : nullptr, view, minimumSheetSize, minimumSheetSize);
    *sheetPointer = sheet;
    // The dialog's name for a screen reader and the window manager.
    sheet->setWindowTitle(platform::qs(copy.dataUseTitle));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(sheet, &QDialog::finished, sheet, [dismissed = std::move(dismissed)] {
        if (dismissed)
            dismissed();
    });
    sheet->open();
    return sheet;
}

} // namespace korvel
