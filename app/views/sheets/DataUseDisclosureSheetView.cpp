/*
 * Builds a scrolling notice, with one button above the text and the accept button at its end, and
 * puts it in a sheet. The constructor makes the labels and buttons empty and notes in shown_ and
 * rows_ which AppCopy field feeds which widget. applyTexts then fills them, once at the end of
 * construction and again on a language change, so both cases share one path. The buttons close
 * nothing themselves: each calls a function handed in, and present supplies the one that dismisses
 * the sheet.
 */
#include "app/views/sheets/DataUseDisclosureSheetView.h"

#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPageBackdrop.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/AppSheet.h"
#include "app/views/common/WidgetKit.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/SymbolImage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <tuple>

namespace korvel {

using platform::qs;

namespace {

// Hands the two labels back through the reference parameters, still empty, because applyTexts
// writes their text later. The row has no parent yet; adding it to the column's layout gives it
// one.
QWidget* disclosureRow(const std::string& systemImage, QLabel*& title, QLabel*& detail)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new ConnectionIconDisc(systemImage, 17, PremiumPalette::brand), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(5);
    title = connectionWrappingLabel({}, premiumFont(platform::TextStyle::headline), PremiumPalette::ink);
    column->addWidget(title);
    detail = connectionWrappingLabel({}, premiumFont(platform::TextStyle::subheadline), PremiumPalette::inkMuted);
    column->addWidget(detail);
    layout->addLayout(column, 1);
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
    // The only item in the outer layout, so it covers the whole view. The toolbar and the scroll
    // area are laid out inside it, by the layout set on it further down.
    auto* backdrop = premiumPageBackground(new QWidget);
    outer->addWidget(backdrop);

    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(16, 12, 16, 0);
    notNow_ = new PremiumButton(PremiumButtonKind::secondary, {});
    notNow_->setRole(PremiumButton::Role::cancel);
    toolbar->addWidget(notNow_);
    toolbar->addStretch(1);
    connect(notNow_, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws, so both button handlers test theirs first.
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
    // The column has the only stretch factor, so it takes the width first, up to this limit, and
    // the sides share the rest. On a page 800 wide it gets 560, with 120 on each side.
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
    auto* title = connectionWrappingLabel({}, titleFont, PremiumPalette::ink);
    platform::setAccessibilityHeader(title);
    header->addWidget(title);
    auto* body = connectionWrappingLabel({}, premiumFont(platform::TextStyle::body), PremiumPalette::inkMuted);
    header->addWidget(body);
    column->addLayout(header);
    // Anything left out of this list or of rows_ would stay blank, since the widgets are made
    // without text. The accept button joins the list once it exists.
    shown_ = {{notNow_, &AppCopy::dataUseNotNow}, {title, &AppCopy::dataUseTitle}, {body, &AppCopy::dataUseBody}};
    const std::tuple<const char*, std::string_view AppCopy::*, std::string_view AppCopy::*> rows[] = {
        {"checkmark.shield.fill", &AppCopy::dataUseCollectedTitle, &AppCopy::dataUseCollectedBody},
        {"eye.slash.fill", &AppCopy::dataUseNotCollectedTitle, &AppCopy::dataUseNotCollectedBody},
        {"arrow.triangle.branch", &AppCopy::dataUsePurposeTitle, &AppCopy::dataUsePurposeBody}};
    for (const auto& [symbol, rowTitle, rowDetail] : rows) {
        // The label pointers start null and disclosureRow sets them through its references. The
        // row is copied into rows_ only after that, so the stored copy holds the real widgets.
        Row row{nullptr, nullptr, nullptr, rowTitle, rowDetail};
        row.row = disclosureRow(symbol, row.title, row.detail);
        column->addWidget(row.row);
        rows_.push_back(row);
    }
    accept_ = new PremiumButton(PremiumButtonKind::primary, {});
    shown_.push_back({accept_, &AppCopy::dataUseConnectAction});
    accept_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(accept_);
    // Takes the spare height of a tall sheet, so the rows and the button stay together at the top.
    column->addStretch(1);
    connect(accept_, &QAbstractButton::clicked, this, [this] {
        if (acceptAction_)
            acceptAction_();
    });
    scroll->setWidget(page);
    // The backdrop behind shows through the scroll area.
    scroll->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget, which turns automatic background filling on for the widget it
    // is given.
    page->setAutoFillBackground(false);

    auto* inner = new QVBoxLayout(backdrop);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    inner->addLayout(toolbar);
    inner->addWidget(scroll, 1);
    // Runs once both lists are complete; an entry added after this would stay empty until the next
    // language change.
    applyTexts(copy);
    setMinimumSize(minimumSheetSize);
}

// The copy given to the constructor is not kept, so a language change reads the one now in force.
void DataUseDisclosureSheetView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Open through a language change: the same widgets, the focus where it was, the new texts.
    if (event->type() == QEvent::LanguageChange)
        applyTexts(AppCopy::current());
}

// Each entry holds a pointer to a member of AppCopy, so the same lists work with whichever copy is
// passed in. A widget that is neither a button nor a label is passed over without a message.
void DataUseDisclosureSheetView::applyTexts(const AppCopy& copy)
{
    for (const Shown& shown : shown_) {
        const QString text = qs(copy.*shown.text);
        if (auto* button = qobject_cast<QAbstractButton*>(shown.widget))
            button->setText(text);
        else if (auto* label = qobject_cast<QLabel*>(shown.widget))
            label->setText(text);
    }
    for (const Row& row : rows_) {
        row.title->setText(qs(copy.*row.titleText));
        row.detail->setText(qs(copy.*row.detailText));
        // The row carries both texts as one name: a title "A" with the detail "B" is named "A, B".
        // It is built from the copy again here, so it changes together with the labels.
        platform::setAccessibleName(row.row,
                                    qs(std::string(copy.*row.titleText) + ", " + std::string(copy.*row.detailText)));
    }
}

// The view needs its dismiss function before the sheet exists, so the function captures a shared
// holder that is filled once makeAppSheet returns. The holder is a QPointer, which turns null when
// the sheet is deleted, so a late call does nothing.
platform::Sheet* DataUseDisclosureSheetView::present(QWidget* parent, const AppCopy& copy,
                                                     std::function<void()> acceptAction,
                                                     std::function<void()> dismissed)
{
    auto sheetPointer = std::make_shared<QPointer<platform::Sheet>>();
    auto* view = new DataUseDisclosureSheetView(copy, std::move(acceptAction), [sheetPointer] {
        if (*sheetPointer)
            (*sheetPointer)->dismiss();
    });
    auto* sheet = makeAppSheet(AppSheet::dataUse, parent, view, minimumSheetSize, minimumSheetSize);
    *sheetPointer = sheet;
    // The dialog's name for a screen reader and the window manager.
    sheet->setWindowTitle(platform::qs(copy.dataUseTitle));
    // The sheet deletes itself on closing, so the returned pointer is good only until then.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The signal's result code is dropped, so `dismissed` cannot tell an accepted sheet from a
    // refused one. With the sheet as context, the connection ends when the sheet does.
    QObject::connect(sheet, &QDialog::finished, sheet, [dismissed = std::move(dismissed)] {
        if (dismissed)
            dismissed();
    });
    sheet->open();
    return sheet;
}

} // namespace korvel
