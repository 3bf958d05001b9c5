/*
 * Builds the account continuity screen once and afterwards redraws it from the model. Button
 * presses and typing call the model; the model's changed() leads to refresh(), which asks
 * present() for the display values and copies them into the widgets. Backend changes take the same
 * path through backendChanged(). Because a refresh can run in the middle of typing or a focus
 * change, widgets are written back with comparisons that stop loops and keep the caret. Keyboard
 * focus is mirrored both ways between the fields and the state, with appliedFocus_ breaking the
 * circle.
 */
#include "app/views/continuity/AccountContinuityView.h"

#include "app/views/common/SupportInputStyle.h"

#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/style/PremiumText.h"
#include "app/views/continuity/StoreAccountContinuityBackend.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace korvel {

using platform::FontWeight;
using platform::qs;
using platform::TextStyle;

namespace {

// The recovery details card: a pale fill in a rounded outline.
class ContinuityCard : public QWidget {
public:
    explicit ContinuityCard(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath outline;
        // A 1-wide pen is centred on its path, so the path is pulled in by half. On a card 200
        // wide it runs from 0.5 to 199.5 and the stroke covers 0 to 200 without being cut off.
        outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        painter.fillPath(outline, continuity::cardFill.qColor());
        painter.setPen(QPen(continuity::cardBorder.qColor(), 1));
        painter.drawPath(outline);
    }
};

QLineEdit* entryField()
{
    // Created without a parent; the frame it is put into becomes its owner.
    auto* edit = new QLineEdit;
    edit->setFont(premiumFont(TextStyle::body));
    return edit;
}

// A positive side fixes a square button; 0 leaves the size to the content or the layout, as the
// copy button with its text needs.
QToolButton* symbolButton(QWidget* parent, int side)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    // Reachable by Tab as well as by click, so the secrets can be revealed and copied from the
    // keyboard.
    button->setFocusPolicy(Qt::StrongFocus);
    if (side > 0)
        button->setFixedSize(side, side);
    return button;
}

void setSymbol(QToolButton* button, const std::string& name, platform::Color color, int side = 16)
{
    button->setIcon(platform::SymbolImage::icon(name, side, color.qColor()));
    button->setIconSize(QSize(side, side));
}

// Every refresh passes through here, so an unchanged text is left alone instead of being laid out
// again.
void setPlain(PremiumText* text, const std::string& value)
{
    if (text->toPlainText() != qs(value))
        text->setPlainText(qs(value));
}

// Input methods (predictive ones of Chinese and Japanese above all) learn what is typed unless told not to.
// Setting the echo mode rewrites these hints, so they are set again after every change of it.
void markSensitive(QLineEdit* edit)
{
    const Qt::InputMethodHints wanted = Qt::ImhSensitiveData | Qt::ImhNoPredictiveText;
    // Skips the write when both bits are present, and otherwise adds them to the hints already
    // set.
    if ((edit->inputMethodHints() & wanted) != wanted)
        edit->setInputMethodHints(edit->inputMethodHints() | wanted);
}

// setText() moves the caret to the end and drops the undo history. A typed character comes back
// here through the model as the same text, so the comparison leaves the field untouched while the
// user edits in the middle of it.
void syncText(QLineEdit* edit, const std::string& text)
{
    if (edit->text() != qs(text))
        edit->setText(qs(text));
}

} // namespace

AccountContinuityView::AccountContinuityView(std::shared_ptr<AccountContinuityBackend> backend, QWidget* parent)
    : QWidget(parent)
{
    // Taken before the move below empties the shared_ptr; the model then keeps the object alive.
    AccountContinuityBackend* source = backend.get();
    model_ = AccountContinuityModel::make(std::move(backend));
    // Connected after the model has taken its snapshots, so the first signal is compared with real
    // values.
    connect(source, &AccountContinuityBackend::changed, this, [this] { model_->backendChanged(); });
    connect(model_.get(), &AccountContinuityModel::changed, this, &AccountContinuityView::refresh);
    build();
    // The widgets are built with empty texts and get their content here, so build() has to come
    // first.
    refresh();
}

// Wraps the store, the controller and the shared network observer in a backend, then goes through
// the constructor above, so there is one way to set the screen up.
AccountContinuityView::AccountContinuityView(KorvelVPNStore& store, VPNController& vpn, QWidget* parent)
    : AccountContinuityView(std::make_shared<StoreAccountContinuityBackend>(store, vpn, NetworkPathObserver::shared()),
                            parent)
{
}

// Creates the layout from top to bottom. Texts are left empty because refresh() supplies them,
// also when the language changes.
void AccountContinuityView::build()
{
    platform::setAccessibility(this, "account-continuity");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    const QFont headline = premiumFont(TextStyle::headline, FontWeight::semibold);
    titleSymbol_ = new QLabel(this);
    // The symbol is as tall as a headline line, so it scales with the font and sits level with the
    // first line when the title wraps.
    const int side = QFontMetrics(headline).height();
    titleSymbol_->setPixmap(platform::SymbolImage::pixmap("person.badge.key.fill", side, PremiumPalette::ink.qColor(),
                                                          devicePixelRatioF()));
    // The title next to it says the same, so a screen reader skips the symbol.
    platform::setAccessibilityHidden(titleSymbol_);
    title_ = premiumLabel({}, headline, PremiumPalette::ink, this);
    platform::setAccessibilityHeader(title_);
    titleRow->addWidget(titleSymbol_, 0, Qt::AlignTop);
    titleRow->addWidget(title_, 1);
    layout->addLayout(titleRow);

    body_ = new PremiumText({}, premiumFont(TextStyle::subheadline), continuity::mutedText, 0, this);
    layout->addWidget(body_);

    card_ = buildCard();
    layout->addWidget(card_);
    divider_ = new QFrame(this);
    static_cast<QFrame*>(divider_)->setFrameShape(QFrame::HLine);
    platform::setAccessibleKind(divider_, platform::AccessibleKind::separator);
    divider_->setStyleSheet(QStringLiteral("color: %1;").arg(PremiumPalette::hairline.qColor().name()));
    layout->addWidget(divider_);

    // Both sections are created up front and sit in the layout together; refresh() shows one of
    // them at a time.
    signInSection_ = buildSignIn();
    layout->addWidget(signInSection_);
    switchSection_ = buildSwitchSection();
    layout->addWidget(switchSection_);

    status_ =
        new ConnectionSymbolLabel("checkmark.circle.fill", {}, premiumFont(TextStyle::footnote, FontWeight::medium),
                                  continuity::success, Qt::AlignLeft, this);
    platform::setAccessibility(status_, "account-continuity-status");
    // Marks the line as live, so an outcome is told without the user moving to it.
    status_->setLiveStatus(true);
    layout->addWidget(status_);
}

QWidget* AccountContinuityView::buildCard()
{
    auto* card = new ContinuityCard(this);
    platform::setAccessibility(card, "recovery-details");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    cardTitle_ = premiumLabel({}, premiumFont(TextStyle::subheadline, FontWeight::bold), PremiumPalette::ink, card);
    cardBody_ = new PremiumText({}, premiumFont(TextStyle::footnote), continuity::mutedText, 0, card);
    layout->addWidget(cardTitle_);
    layout->addWidget(cardBody_);

    // Builds one set of widgets per field and stores it by field, which is how renderCard() finds
    // it again.
    for (RecoveryField field : {RecoveryField::supportCode, RecoveryField::recoveryKey}) {
        Row& row = rows_[index(field)];
        auto* box = new QWidget(card);
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(7);
        row.caption = premiumLabel({}, premiumFont(TextStyle::caption, FontWeight::bold), continuity::mutedText, box);
        column->addWidget(row.caption);
        auto* line = new QHBoxLayout;
        line->setSpacing(10);
        QFont mono = premiumMonospacedFont(TextStyle::caption);
        mono.setWeight(QFont::DemiBold);
        row.value = new PremiumText({}, mono, PremiumPalette::ink, 0, box);
        // The values may hold long runs without a space, so lines may break at any character.
        row.value->setWrap(PremiumText::Wrap::anywhere);
        // Not selectable, no menu: a selection would reach the primary selection and Ctrl+C without the secret
        // hint or the clearing after a minute. Copy is the way out.
        row.value->setSelectable(false);
        row.value->setContextMenuPolicy(Qt::NoContextMenu);
        row.reveal = symbolButton(box, 28);
        row.copy = symbolButton(box, 0);
        row.copy->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        row.copy->setFont(premiumFont(TextStyle::caption, FontWeight::semibold));
        const char* name = field == RecoveryField::supportCode ? "support-code" : "recovery-key";
        platform::setAccessibility(row.value, std::string("recovery-value-") + name);
        platform::setAccessibility(row.reveal, std::string("recovery-reveal-") + name);
        platform::setAccessibility(row.copy, std::string("recovery-copy-") + name);
        line->addWidget(row.value, 1, Qt::AlignTop);
        line->addWidget(row.reveal, 0, Qt::AlignTop);
        line->addWidget(row.copy, 0, Qt::AlignTop);
        column->addLayout(line);
        layout->addWidget(box);
        // The field is captured by value, because the loop variable is gone by the time the button
        // is pressed.
        connect(row.reveal, &QToolButton::clicked, this, [this, field] { model_->toggleRevealedRecoveryField(field); });
        connect(row.copy, &QToolButton::clicked, this, [this, field] {
            // The kit as it stands when pressed; no value is kept in the widget.
            if (auto kit = model_->backend().pendingRecoveryKit())
                model_->copyRecoveryValue(field == RecoveryField::supportCode ? kit->supportCode : kit->recoveryKey,
                                          field);
        });
    }

    notice_ = new ConnectionSymbolLabel("hand.raised.fill", {}, premiumFont(TextStyle::footnote, FontWeight::medium),
                                        continuity::mutedText, Qt::AlignLeft, card);
    layout->addWidget(notice_);
    saved_ = new QCheckBox(card);
    saved_->setFont(premiumFont(TextStyle::footnote, FontWeight::semibold));
    platform::setAccessibility(saved_, "recovery-saved");
    // As wide as its box and text: a click on the empty rest of the row would not tick it.
    layout->addWidget(saved_, 0, Qt::AlignLeft);
    // toggled also fires when renderCard() sets the box from the state. The comparison then finds
    // nothing new and stops the signal from going round again.
    connect(saved_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != model_->state().confirmedRecoveryKitSaved)
            model_->setConfirmedRecoveryKitSaved(on);
    });
    done_ = new PremiumButton(PremiumButtonKind::primary, {}, card);
    done_->setSymbol("checkmark.shield.fill");
    platform::setAccessibility(done_, "recovery-done");
    layout->addWidget(done_);
    // The model checks the tick itself, so this handler needs no test of its own.
    connect(done_, &PremiumButton::clicked, this, [this] { model_->confirmRecoveryKit(); });
    return card;
}

// Builds the two entries, the reveal button and the sign-in button, and wires them to the model.
// What is typed lives in the model's state as well, which is how the model can clear it after a
// restore.
QWidget* AccountContinuityView::buildSignIn()
{
    auto* section = new QWidget(this);
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    formTitle_ = premiumLabel({}, premiumFont(TextStyle::subheadline, FontWeight::bold), PremiumPalette::ink, section);
    formBody_ = new PremiumText({}, premiumFont(TextStyle::footnote), continuity::mutedText, 0, section);
    layout->addWidget(formTitle_);
    layout->addWidget(formBody_);

    // The entry fields wear the support forms' input chrome; the key's reveal button sits inside its frame.
    supportCodeField_ = entryField();
    SupportInputFrame* accountBox = supportInputStyle(supportCodeField_, 48);
    accountBox->setParent(section);
    layout->addWidget(accountBox);

    recoveryKeyField_ = entryField();
    // Masked from the moment it exists, before the first refresh applies the state.
    recoveryKeyField_->setEchoMode(QLineEdit::Password);
    SupportInputFrame* keyBox = supportInputStyle(recoveryKeyField_, 48);
    keyBox->setParent(section);
    // The reveal button keeps a full-size target inside the key's frame.
    revealKey_ = symbolButton(nullptr, 0);
    keyBox->setTrailingAccessory(revealKey_);
    layout->addWidget(keyBox);
    // Tab goes from the account ID to the key, then to its reveal button (the button was parented first).
    QWidget::setTabOrder(supportCodeField_, recoveryKeyField_);
    QWidget::setTabOrder(recoveryKeyField_, revealKey_);

    signIn_ = new PremiumButton(PremiumButtonKind::primary, {}, section);
    layout->addWidget(signIn_);

    platform::setAccessibility(supportCodeField_, "sign-in-account-id");
    platform::setAccessibility(recoveryKeyField_, "sign-in-recovery-key");
    platform::setAccessibility(revealKey_, "sign-in-reveal-key");
    platform::setAccessibility(signIn_, "sign-in");
    for (QLineEdit* edit : {supportCodeField_, recoveryKeyField_}) {
        // Lets eventFilter() see focus arriving and leaving, which QLineEdit does not offer as a
        // signal for both.
        edit->installEventFilter(this);
        edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    }
    // textEdited fires for the user's edits but not for setText(), so writing the state back into
    // the field does not return here.
    connect(supportCodeField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setSupportCode(text.toStdString()); });
    connect(recoveryKeyField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setRecoveryKey(text.toStdString()); });
    // Return in the first field moves on to the key; Return in the key field submits under the
    // same rule as the button.
    connect(supportCodeField_, &QLineEdit::returnPressed, this, [this] { model_->submitSupportCode(); });
    connect(recoveryKeyField_, &QLineEdit::returnPressed, this, [this] { model_->submitAccountRestore(); });
    connect(revealKey_, &QToolButton::clicked, this, [this] { model_->toggleRecoveryKeyReveal(); });
    connect(signIn_, &PremiumButton::clicked, this, [this] { model_->submitAccountRestore(); });
    return section;
}

// Builds the section shown while an account switch is unfinished: a notice and a button that tries
// to finish it.
QWidget* AccountContinuityView::buildSwitchSection()
{
    auto* section = new QWidget(this);
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    switchNotice_ = new ConnectionSymbolLabel("arrow.triangle.2.circlepath", {},
                                              premiumFont(TextStyle::footnote, FontWeight::semibold),
                                              continuity::mutedText, Qt::AlignLeft, section);
    finish_ = new PremiumButton(PremiumButtonKind::primary, {}, section);
    platform::setAccessibility(finish_, "finish-account-switch");
    layout->addWidget(switchNotice_);
    layout->addWidget(finish_);
    connect(finish_, &PremiumButton::clicked, this, [this] { model_->retryAccountSwitch(); });
    return section;
}

// Redraws the whole screen from one freshly computed Presentation. Visibility is set first, then
// content, then the keyboard focus, since focus can settle only once it is known which controls
// are shown and enabled.
void AccountContinuityView::refresh()
{
    const auto p = continuity::present(AppCopy::current(), model_->state(), *model_);
    title_->setText(qs(p.title));
    setPlain(body_, p.body);

    // The divider separates the card from what follows, so it comes and goes with the card.
    card_->setVisible(p.card.has_value());
    divider_->setVisible(p.card.has_value());
    if (p.card)
        renderCard(*p.card);

    // The form's controls are disabled while an attempt runs, and a disabled control hands the keyboard on to the
    // next one in the window: the section holds it meanwhile and gives it back to the control it came from.
    QWidget* focused = window()->focusWidget();
    // Worked out before renderSignIn(), because disabling a focused control makes Qt pass the
    // focus on and the origin would be lost.
    const bool focusInForm = focused && signInSection_->isAncestorOf(focused);
    signInSection_->setVisible(p.signIn.has_value());
    if (p.signIn)
        renderSignIn(*p.signIn);
    // The control that had the focus has just been disabled: remember it and let the section hold
    // the keyboard. isAncestorOf() is false for the section itself, so later refreshes do not
    // enter this branch while it holds the focus.
    if (focusInForm && !focused->isEnabled() && signInSection_->isVisible()) {
        heldFocus_ = focused;
        signInSection_->setFocus(Qt::OtherFocusReason);
    } else if (heldFocus_ && (!signInSection_->isVisible() || window()->focusWidget() != signInSection_)) {
        // The form is gone or the user has moved elsewhere, so the focus must not be pulled back
        // later.
        heldFocus_ = nullptr;
    } else if (heldFocus_ && heldFocus_->isEnabled()) {
        // The attempt has ended and the control works again, so it gets the keyboard back.
        heldFocus_->setFocus(Qt::OtherFocusReason);
        heldFocus_ = nullptr;
    }

    switchSection_->setVisible(p.switchSection.has_value());
    if (p.switchSection) {
        switchNotice_->setContent("arrow.triangle.2.circlepath", p.switchSection->notice, continuity::mutedText);
        finish_->setText(qs(p.switchSection->finishTitle));
        finish_->setShowsProgress(p.switchSection->finishShowsProgress);
        // Covers both a retry under way and an unusable network, which present() has already
        // combined.
        finish_->setEnabled(p.switchSection->finishEnabled);
    }

    // The text first: a row that appears announces what it says now.
    if (p.status)
        status_->setContent(p.status->symbol, p.status->text, p.status->color);
    status_->setVisible(p.status.has_value());
    // Comes last, because a field can take the keyboard only once it is visible and enabled.
    applyFocus();
}

// Copies the card's values into its widgets and announces a fresh copy. It runs on refreshes of
// any origin, so it has to tell a new press from a mere redraw.
void AccountContinuityView::renderCard(const continuity::RecoveryCard& card)
{
    cardTitle_->setText(qs(card.title));
    setPlain(cardBody_, card.body);
    // Counts presses of Copy. With 3 here and 2 in announcedCopies_, the copied row is announced
    // once; the next redraw finds 3 and 3 and stays silent.
    const int copies = model_->state().copies;
    for (const auto& row : card.rows) {
        Row& widgets = rows_[index(row.field)];
        // Told as a confirmation at each press: the button's new name reaches a reader only while the button has
        // the focus, and a press while it already says "Copied" changes no name at all.
        if (row.copied && copies != announcedCopies_)
            platform::announce(this, qs(row.copyTitle));
        widgets.caption->setText(qs(row.label));
        // Receives the mask while the value is hidden, so the widget does not hold the secret
        // then.
        setPlain(widgets.value, row.shownText);
        platform::setAccessibleName(widgets.value, qs(row.valueAccessibleName));
        setSymbol(widgets.reveal, row.revealSymbol, PremiumPalette::brand);
        widgets.reveal->setToolTip(qs(row.revealTitle));
        platform::setAccessibleName(widgets.reveal, qs(row.revealAccessibleName));
        setSymbol(widgets.copy, row.copySymbol, PremiumPalette::brand, 14);
        widgets.copy->setText(qs(row.copyTitle));
        platform::setAccessibleName(widgets.copy, qs(row.copyAccessibleName));
    }
    // Updated after the loop, since both rows compare against the old count.
    announcedCopies_ = copies;
    notice_->setContent("hand.raised.fill", card.notice, continuity::mutedText);
    saved_->setText(qs(card.confirmation));
    // Brings the tick in line when the model drops it, as it does for a changed kit.
    if (saved_->isChecked() != card.confirmed)
        saved_->setChecked(card.confirmed);
    done_->setText(qs(card.doneTitle));
    done_->setShowsProgress(card.doneShowsProgress);
    done_->setEnabled(card.doneEnabled);
}

void AccountContinuityView::renderSignIn(const continuity::SignInForm& form)
{
    const auto& state = model_->state();
    formTitle_->setText(qs(form.title));
    setPlain(formBody_, form.body);
    // Clears the fields when the model has emptied its entries, and leaves them alone after
    // ordinary typing.
    syncText(supportCodeField_, state.supportCode);
    syncText(recoveryKeyField_, state.recoveryKey);
    supportCodeField_->setPlaceholderText(qs(form.accountPlaceholder));
    platform::setAccessibleName(supportCodeField_, qs(form.accountAccessibleName));
    supportCodeField_->setEnabled(form.accountFieldEnabled);
    recoveryKeyField_->setPlaceholderText(qs(form.keyPlaceholder));
    platform::setAccessibleName(recoveryKeyField_, qs(form.keyAccessibleName));
    recoveryKeyField_->setEchoMode(form.keyMasked ? QLineEdit::Password : QLineEdit::Normal);
    // Must follow setEchoMode(), which rewrites the hints. The account ID gets the same protection
    // as the key.
    markSensitive(supportCodeField_);
    markSensitive(recoveryKeyField_);
    recoveryKeyField_->setEnabled(form.keyFieldEnabled);
    setSymbol(revealKey_, form.revealKeySymbol, PremiumPalette::inkMuted);
    platform::setAccessibleName(revealKey_, qs(form.revealKeyAccessibleName));
    revealKey_->setToolTip(qs(form.revealKeyAccessibleName));
    // Locked along with the key field, so the button cannot change the display during a restore.
    revealKey_->setEnabled(form.keyFieldEnabled);
    signIn_->setText(qs(form.signInTitle));
    signIn_->setShowsProgress(form.signInShowsProgress);
    signIn_->setEnabled(form.signInEnabled);
    platform::setAccessibleDescription(signIn_, qs(form.signInHint));
}

// Carries the focus wanted by the state over to the fields. appliedFocus_ remembers what was last
// carried out, so a refresh that changes nothing here does not take the keyboard from wherever the
// user has put it.
void AccountContinuityView::applyFocus()
{
    const auto wanted = model_->state().focusedLoginField;
    if (wanted == appliedFocus_)
        return;
    // Stored before setFocus(), because the focus events it sends come back through eventFilter()
    // and can refresh the view again.
    appliedFocus_ = wanted;
    if (wanted == LoginField::account)
        supportCodeField_->setFocus(Qt::OtherFocusReason);
    else if (wanted == LoginField::recoveryKey)
        recoveryKeyField_->setFocus(Qt::OtherFocusReason);
    else if (QWidget* focused = focusWidget(); focused == supportCodeField_ || focused == recoveryKeyField_)
        focused->clearFocus();
}

// Reports focus moved by mouse or Tab to the model. After Return in the account field the state
// already names the key field, so the account field's FocusOut no longer matches and is ignored,
// and the key field's FocusIn finds the state in agreement. The request is therefore not undone
// halfway.
bool AccountContinuityView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn) {
        // Set before the model is told: its notification runs applyFocus(), which then sees
        // nothing left to do.
        appliedFocus_ = watched == supportCodeField_ ? LoginField::account : LoginField::recoveryKey;
        if (model_->state().focusedLoginField != appliedFocus_)
            model_->setFocusedLoginField(appliedFocus_);
    } else if (event->type() == QEvent::FocusOut) {
        const auto field = watched == supportCodeField_ ? LoginField::account : LoginField::recoveryKey;
        // Only the field the state still names may clear it; otherwise a late FocusOut would wipe
        // a request for the other field.
        if (model_->state().focusedLoginField == field) {
            appliedFocus_.reset();
            model_->setFocusedLoginField(std::nullopt);
        }
    }
    // The event is passed on, so the field still handles its own caret and focus drawing.
    return QWidget::eventFilter(watched, event);
}

// The texts are read from the current copy on each refresh, so a language change needs no more
// than a redraw.
void AccountContinuityView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        refresh();
}

// Has to be called when the window gains or loses the foreground; on loss the model hides the
// secrets and takes a copied one off the clipboard.
void AccountContinuityView::sceneActiveChanged(bool active)
{
    model_->handleScenePhaseChange(active);
}

} // namespace korvel
