/*
 * Lays out a confirmation as a scrolling column with a footer of two buttons below it, and shows
 * it in a sheet. Clicks and Escape go to the model, which decides whether they count. The model
 * reports back through its change callback, and refresh() then brings the buttons, the failure
 * line, the dismissal lock and the accessibility focus in line with its state. Texts take a
 * separate path: a language change has the model rewrite its inputs, and applyTexts() copies them
 * into the existing widgets.
 */
#include "app/views/sheets/PremiumConfirmationSheetView.h"

#include "app/style/PremiumButton.h"
#include "app/style/PremiumEditorialHero.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLinkRow.h"
#include "app/style/PremiumPageBackdrop.h"
#include "app/style/PremiumPalette.h"
#include "app/style/PremiumSurfaceCard.h"
#include "app/style/PremiumText.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/SymbolImage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace korvel {

namespace {

using P = PremiumPalette;

constexpr double messageLineSpacing = 4;
constexpr double noteLineSpacing = 3;

// A selectable label measures its wrapped text for some other width than the one it gets; measure the text
// itself so the card fits it.
class WrappingLabel : public QLabel {
public:
    using QLabel::QLabel;
    // Makes the layout ask heightForWidth, whatever size policy is set on the label.
    bool hasHeightForWidth() const override { return true; }
    // Wraps the text in a box of the given width and of a height it will not reach, then adds two
    // pixels: text that measures 54 high gives 56. A width of zero or less is measured as 1.
    int heightForWidth(int width) const override
    {
        const QRect bounds = fontMetrics().boundingRect(QRect(0, 0, std::max(1, width), 100000),
                                                        Qt::TextWordWrap | Qt::AlignLeft, text());
        return bounds.height() + 2;
    }
    // No minimum width, so a long text wraps in a narrow sheet and does not force it wider; the
    // height keeps room for one line.
    QSize minimumSizeHint() const override { return {0, fontMetrics().height()}; }
    QSize sizeHint() const override
    {
        QSize hint = QLabel::sizeHint();
        // Measures at the larger of the present width and QLabel's own hint: with a width of 300
        // and a hint of 420, the height is the one for 420.
        hint.setHeight(heightForWidth(std::max(width(), hint.width())));
        return hint;
    }
};

QLabel* wrappingLabel(const std::string& text, QFont font, const platform::Color& color, QWidget* parent)
{
    auto* label = new WrappingLabel(platform::qs(text), parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Markup in a caller's text is shown as typed. This also matches heightForWidth, which
    // measures the characters as plain text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.qColor());
    label->setPalette(palette);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return label;
}

QWidget* divider(QWidget* parent)
{
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A plain widget paints no background of its own; filling it with the Window colour set below
    // is what draws the line.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, P::hairline.qColor());
    line->setPalette(palette);
    platform::setAccessibilityHidden(line);
    return line;
}

// Keeps the column at most 620 points wide and centred in the sheet.
class CentredColumn : public QWidget {
public:
    // Only the column has a stretch factor, so it fills the row up to its limit and the sides
    // share what is left. At 580 wide the column gets all of it; at 700 it gets 620, with 40 on
    // each side.
    explicit CentredColumn(QWidget* column, QWidget* parent = nullptr) : QWidget(parent)
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->addStretch(0);
        row->addWidget(column, 1);
        row->addStretch(0);
        column->setMaximumWidth(620);
    }
};

} // namespace

// Builds the widgets once. The note, the link and the failure line are made only if their inputs
// are present now; otherwise their pointers stay null for good, and later code tests them before
// use.
PremiumConfirmationSheetView::PremiumConfirmationSheetView(PremiumConfirmationSheetInputs inputs,
                                                           std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<PremiumConfirmationSheetModel>(std::move(inputs), std::move(dismiss)))
{
    // Read from the model, because the `inputs` parameter has been moved from by now.
    const auto& in = model_->inputs();
    setObjectName(QStringLiteral("premiumConfirmationSheet"));
    premiumPageBackground(this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Scrolling column over the page backdrop.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // No Tab stop of its own, which would draw nothing: Tab goes round the header and the two buttons.
    scroll->setFocusPolicy(Qt::NoFocus);
    premiumPageBackground(scroll->viewport());
    auto* column = new QWidget;
    premiumPageBackground(column);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(18);

    hero_ = new PremiumEditorialHero(in.title, std::nullopt, model_->heroSymbol(), model_->heroTint(), column);
    hero_->setObjectName(QStringLiteral("premiumConfirmationSheet.title"));
    stack->addWidget(hero_);

    card_ = new PremiumSurfaceCard(12, 18, column);
    message_ =
        new PremiumText(in.message, premiumFont(platform::TextStyle::body), P::inkMuted, messageLineSpacing, card_);
    message_->setObjectName(QStringLiteral("premiumConfirmationSheet.message"));
    message_->setSelectable(true);
    card_->addItem(message_);
    if (model_->showsSupportingMessage()) {
        card_->addItem(divider(card_));
        note_ = new PremiumText(*in.supportingMessage, premiumFont(platform::TextStyle::subheadline), P::inkMuted,
                                noteLineSpacing, card_);
        note_->setObjectName(QStringLiteral("premiumConfirmationSheet.supportingMessage"));
        card_->addItem(note_);
    }
    if (model_->showsLink()) {
        link_ =
            new PremiumLinkRow(*in.supportingLinkTitle, "arrow.up.right.square.fill", *in.supportingLinkURL, P::brand,
                               premiumFont(platform::TextStyle::subheadline, platform::FontWeight::semibold), card_);
        link_->setObjectName(QStringLiteral("premiumConfirmationSheet.link"));
        card_->stack()->addWidget(link_);
    }
    // Built ahead of any failure and hidden by the refresh() at the end, so a failed step only has
    // to show it.
    if (in.actionFailureMessage) {
        failureDivider_ = divider(card_);
        card_->stack()->addWidget(failureDivider_);
        failureLine_ = new QWidget(card_);
        failureLine_->setObjectName(QStringLiteral("premiumConfirmationSheet.failure"));
        auto* row = new QHBoxLayout(failureLine_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        const QFont font = premiumFont(platform::TextStyle::footnote, platform::FontWeight::semibold);
        auto* icon = new QLabel(failureLine_);
        // The icon is as high as one line of the text and aligned to the top, so it sits beside
        // the first line when the message wraps.
        const int size = QFontMetrics(font).height();
        icon->setPixmap(platform::SymbolImage::pixmap("exclamationmark.circle.fill", size, P::danger.qColor(),
                                                      devicePixelRatioF()));
        platform::setAccessibilityHidden(icon);
        row->addWidget(icon, 0, Qt::AlignTop);
        failureText_ = wrappingLabel(*in.actionFailureMessage, font, P::danger, failureLine_);
        row->addWidget(failureText_, 1);
        // The accessibility focus moves to the row and not to the label in it, so the row itself
        // carries the message as its name.
        platform::setAccessibleName(failureLine_, platform::qs(*in.actionFailureMessage));
        failureLine_->setFocusPolicy(Qt::NoFocus);
        card_->stack()->addWidget(failureLine_);
    }
    stack->addWidget(card_);
    stack->addStretch(1);
    scroll->setWidget(new CentredColumn(column));
    // The scroll area takes the spare height, and the footer, added with a factor of 0, keeps its
    // own.
    outer->addWidget(scroll, 1);

    // Footer pinned below the scrolling area.
    auto* footer = new QWidget(this);
    footer->setAutoFillBackground(true);
    QPalette footerPalette = footer->palette();
    footerPalette.setColor(QPalette::Window, P::surface.qColor());
    footer->setPalette(footerPalette);
    auto* footerStack = new QVBoxLayout(footer);
    footerStack->setContentsMargins(0, 0, 0, 0);
    footerStack->setSpacing(0);
    footerStack->addWidget(divider(footer));
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(24, 16, 24, 16);
    buttons->setSpacing(12);
    buttons->addStretch(1);
    cancel_ = new PremiumButton(PremiumButtonKind::secondary, platform::qs(in.cancelTitle), footer);
    cancel_->setRole(PremiumButton::Role::cancel);
    platform::setAccessibility(cancel_, "premiumConfirmationSheet.cancel", in.cancelTitle);
    buttons->addWidget(cancel_, 0, Qt::AlignVCenter);
    confirm_ = new PremiumButton(model_->confirmButtonKind(), platform::qs(in.confirmTitle), footer);
    if (model_->confirmHasDestructiveRole())
        confirm_->setRole(PremiumButton::Role::destructive);
    confirm_->setWidthRange(190, 240);
    platform::setAccessibility(confirm_, "premiumConfirmationSheet.confirm", in.confirmTitle);
    // A filled button takes the width it is offered: 240 points whenever the row has room.
    buttons->addWidget(confirm_, 0, Qt::AlignVCenter);
    footerStack->addLayout(buttons);
    outer->addWidget(footer, 0);

    // The clicks go through the model and not straight to the dismiss function, so the check for a
    // running step is made in one place.
    connect(cancel_, &QAbstractButton::clicked, this, [this] { model_->cancel(); });
    connect(confirm_, &QAbstractButton::clicked, this, [this] { model_->confirm(); });
    // Escape is the cancel action; it does nothing while the step runs. Return does not confirm.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape counts only while the keyboard focus is on this view or a widget inside it.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { model_->cancel(); });

    // Connected last, because refresh() uses both buttons without a null test. The direct call
    // sets the first state, as the model reports only later changes.
    model_->setOnChange([this] { refresh(); });
    refresh();
}

PremiumConfirmationSheetView::~PremiumConfirmationSheetView() = default;

// Works through a shared holder, since the view takes its dismiss function before there is a sheet
// to close. The returned pointer is good only until the sheet closes, when it deletes itself.
platform::Sheet* PremiumConfirmationSheetView::present(AppSheet which, QWidget* parent,
                                                       PremiumConfirmationSheetInputs inputs)
{
    auto sheetPointer = std::make_shared<QPointer<platform::Sheet>>();
    // Taken before the inputs are moved into the view, which would leave this string unspecified.
    const QString title = platform::qs(inputs.title);
    auto* view = new PremiumConfirmationSheetView(std::move(inputs), [sheetPointer] {
        if (*sheetPointer)
            (*sheetPointer)->dismiss();
    });
    auto* sheet = makeAppSheet(which, parent, view, minimumSheetSize, idealSheetSize);
    *sheetPointer = sheet;
    sheet->setWindowTitle(title);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Comes after the refresh() in the constructor, so the sheet first hears of the flag at the
    // model's next change. The model starts with no step running, so there is nothing to block
    // before that.
    view->setDismissBlocker([sheet](bool blocked) { sheet->setInteractiveDismissDisabled(blocked); });
    sheet->open();
    return sheet;
}

// A widget gets a show event each time it is shown again; the flag keeps the model from asking for
// the title focus more than once.
void PremiumConfirmationSheetView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!shownOnce_) {
        shownOnce_ = true;
        model_->shown();
    }
}

// Without a `retranslate` function the inputs could not have changed, so nothing is written again.
void PremiumConfirmationSheetView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::LanguageChange || !model_->inputs().retranslate)
        return;
    // In place: the phase, the focus and a step that runs stay as they are.
    model_->retranslate();
    // Must follow the model's retranslate(), which rewrites the inputs read here. That call also
    // triggers refresh(), but refresh() sets no texts.
    applyTexts();
}

// Changes texts only and makes no widgets. An optional text is written only if its widget exists
// and the input is still there: one that has become empty leaves the old text standing, and one
// that is new has nowhere to appear.
void PremiumConfirmationSheetView::applyTexts()
{
    const auto& in = model_->inputs();
    hero_->setTitle(in.title);
    message_->setText(in.message);
    if (note_ && in.supportingMessage)
        note_->setText(*in.supportingMessage);
    if (link_ && in.supportingLinkTitle) {
        link_->setText(platform::qs(*in.supportingLinkTitle));
        platform::setAccessibleName(link_, link_->text());
    }
    if (failureText_ && in.actionFailureMessage) {
        failureText_->setText(platform::qs(*in.actionFailureMessage));
        platform::setAccessibleName(failureLine_, platform::qs(*in.actionFailureMessage));
    }
    cancel_->setText(platform::qs(in.cancelTitle));
    // An accessible name set explicitly does not follow the button's text, so it is written again
    // beside it.
    platform::setAccessibleName(cancel_, platform::qs(in.cancelTitle));
    confirm_->setText(platform::qs(in.confirmTitle));
    platform::setAccessibleName(confirm_, platform::qs(in.confirmTitle));
}

// Reads the whole state each time and not just what changed, so extra calls do no harm. The focus
// moves are the exception: the model's focus flags stay set across several changes, so each move
// is remembered here once made.
void PremiumConfirmationSheetView::refresh()
{
    const auto& m = *model_;
    cancel_->setEnabled(m.isCancelEnabled());
    confirm_->setEnabled(m.isConfirmEnabled());
    confirm_->setShowsProgress(m.showsProgress());
    // The line and its divider are made together, so one null test covers both.
    if (failureLine_) {
        failureLine_->setVisible(m.showsFailureLine());
        failureDivider_->setVisible(m.showsFailureLine());
    }
    // Runs on each refresh, also when the value is the same as before, so the receiver must accept
    // repeats.
    if (dismissBlocker_)
        dismissBlocker_(m.isInteractiveDismissDisabled());

    if (m.titleFocused() && !titleFocusApplied_) {
        titleFocusApplied_ = true;
        platform::moveAccessibilityFocus(hero_);
    }
    // Arms the focus move again. After a first failure the flag below is true; a new confirm()
    // clears the model's failureFocused and refreshes, which resets it here, so a second failure
    // moves the focus again.
    if (!m.failureFocused())
        failureFocusApplied_ = false;
    if (m.failureFocused() && !failureFocusApplied_) {
        failureFocusApplied_ = true;
        // When the caller gave no failure message there is no line to go to, and the focus stays
        // where it is.
        if (failureLine_ && m.showsFailureLine())
            platform::moveAccessibilityFocus(failureLine_);
    }
}

} // namespace korvel
