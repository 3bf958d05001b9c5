/*
 * Builds the referral screen once and afterwards keeps it equal to the model's state. Input
 * handlers write to the model through edit, the model's changed signal runs render, and render
 * copies the state back into the widgets. Loads run under handles that the view cancels when it is
 * destroyed, while claims, applications and payout saves run detached and hold the model
 * themselves. Because render also sets the input widgets, their handlers either listen to signals
 * sent for user edits alone or compare with the state first; otherwise a redraw would start
 * another edit.
 */
#include "app/views/referral/ReferralCenterView.h"

#include "app/copy/AppLanguage.h"
#include "app/referral/ReferralTexts.h"
#include "app/store/KorvelVPNStore.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/style/PremiumSurfaceCard.h"
#include "app/views/common/SupportInputStyle.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SharingService.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Workspace.h"
#include "shared/api/APIClient.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace korvel {

namespace {

using platform::FontWeight;
using platform::qs;
using platform::TextStyle;

constexpr double cardRadius = 18;
constexpr double cardPadding = 20;
constexpr int claimFieldMaximumLength = 256;

// Labels wrap by default, so a long translation grows downwards instead of widening the page.
// Callers that set an amount or a short title beside another widget turn wrapping off again.
QLabel* makeLabel(QWidget* parent, const QFont& font, const platform::Color& color)
{
    auto* label = new QLabel(parent);
    // Codes, statuses and periods come from the service: shown as they are, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(true);
    // palette() gives a const reference, so a copy is changed and set back; just the text colour
    // departs from what the label had.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.qColor());
    label->setPalette(palette);
    return label;
}

QLabel* mutedFootnote(QWidget* parent)
{
    return makeLabel(parent, premiumFont(TextStyle::footnote), PremiumPalette::inkMuted);
}

// A link drawn as underlined text: one Tab stop with a ring of its own, opened with a click, Return or Space.
class TextLink final : public QAbstractButton {
public:
    TextLink(const QFont& font, platform::Color color, QWidget* parent) : QAbstractButton(parent), color_(color)
    {
        setFont(font);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        // Fixed in both directions: a layout gives the link exactly its sizeHint. A stretched link
        // would take clicks, and draw its ring, well beyond the text.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        // The margin counts on both sides: a text 60 wide and 15 high asks for 66 by 21, which
        // leaves the focus ring room around the letters.
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 2 * ringMargin, metrics.height() + 2 * ringMargin};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor color = color_.qColor();
        // The ring below is drawn in this same colour, so it fades together with the text while
        // the link is pressed.
        if (isDown())
            color.setAlphaF(0.7f);
        QFont underlined = font();
        underlined.setUnderline(true);
        painter.setFont(underlined);
        painter.setPen(color);
        painter.drawText(rect(), Qt::AlignCenter, text());
        if (hasFocus()) {
            painter.setPen(QPen(color, 1.5));
            painter.setBrush(Qt::NoBrush);
            // The inset is half the pen width of 1.5, so the stroke lies inside the widget; drawn
            // on the bare rectangle, its outer half would be clipped.
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
        }
    }

private:
    static constexpr int ringMargin = 3;
    platform::Color color_;
};

PremiumSurfaceCard* makeCard(QWidget* parent)
{
    return new PremiumSurfaceCard(cardRadius, cardPadding, parent);
}

// Empties a layout before its rows are built anew. Widgets are deleted at once, not with
// deleteLater, so old and new rows never stand in the layout together. The rows put in by the
// render methods hold labels and dividers but no buttons, so a click handler that leads to a
// redraw does not delete its own sender here.
void clearLayout(QVBoxLayout* layout)
{
    // takeAt hands the item over and returns null once the layout is empty, which ends the loop. A
    // layout item does not own its widget, so the widget and the item are deleted separately.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        // Goes one level deep: widgets directly in a nested layout are deleted, but a layout
        // nested inside that one would not have its widgets deleted.
        if (QLayout* inner = item->layout()) {
            while (QLayoutItem* child = inner->takeAt(0)) {
                delete child->widget();
                delete child;
            }
        }
        delete item;
    }
}

// A line edit whose text follows the model without moving the cursor while the user types.
void syncText(QLineEdit* edit, const std::string& text)
{
    // setText puts the cursor at the end and drops the undo history, so it is called only when the
    // texts differ. After a keystroke the model already holds the same text and the field is left
    // alone.
    if (edit->text() != qs(text))
        edit->setText(qs(text));
}

// Here the comparison also prevents needless signals: setPlainText emits textChanged, which the
// handlers of these fields listen to.
void syncText(QPlainTextEdit* edit, const std::string& text)
{
    if (edit->toPlainText() != qs(text))
        edit->setPlainText(qs(text));
}

// Holds the height between three and six lines plus 12: with a line spacing of 20 that is 72 to
// 132. Longer text scrolls inside the field.
QPlainTextEdit* makeGrowingField(QWidget* parent)
{
    auto* edit = new QPlainTextEdit(parent);
    edit->setFont(premiumFont(TextStyle::body));
    // Tab moves on to the next control; otherwise it would type a tab character and hold keyboard
    // users in the field.
    edit->setTabChangesFocus(true);
    const int line = QFontMetrics(edit->font()).lineSpacing();
    edit->setMinimumHeight(line * 3 + 12);
    edit->setMaximumHeight(line * 6 + 12);
    return edit;
}

QLineEdit* makeField(QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setFont(premiumFont(TextStyle::body));
    return edit;
}

// Lays widgets side by side in a container without margins. With stretchBeforeLast the last item
// is pushed to the right edge, as for a label and its amount; without it the items stay left, or
// in the middle if centred adds a stretch in front as well. The items become children of the
// container, so they may be made without a parent.
QWidget* row(QWidget* parent, std::initializer_list<QWidget*> items, bool stretchBeforeLast, bool centred = false)
{
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    if (centred)
        layout->addStretch(1);
    std::size_t index = 0;
    for (QWidget* item : items) {
        // For two items this holds at index 1, so the stretch lands between them. index + 1 is
        // used because items.size() - 1 would wrap around for an empty list.
        if (stretchBeforeLast && index + 1 == items.size())
            layout->addStretch(1);
        layout->addWidget(item);
        ++index;
    }
    if (!stretchBeforeLast)
        layout->addStretch(1);
    return widget;
}

} // namespace

// The services are copied into the model and not moved, because environmentSource is still read
// below. build must come before render, which uses the widgets it makes.
ReferralCenterView::ReferralCenterView(ReferralCenterModel::Services services, QWidget* parent)
    : QWidget(parent), model_(std::make_shared<ReferralCenterModel>(services))
{
    setMaximumWidth(maximumWidth);
    build();
    connect(model_.get(), &ReferralCenterModel::changed, this, [this] { render(); });
    // A load that failed because the environment was not known yet runs again once it is.
    if (services.environmentSource)
        connect(services.environmentSource.get(), &ReferralEnvironmentSource::environmentDetermined, this,
                [this] { refresh(); });
    // Gives the widgets their texts and visibility before the first show; loading does not start
    // until showEvent.
    render();
}

namespace {

// Collects what the model needs from the store. The account is given as two functions instead of
// values, so the model reads the account ID and access context that hold at the moment it asks.
ReferralCenterModel::Services storeServices(KorvelVPNStore& store)
{
    // The guarded pointer turns null when the store is destroyed, and both functions then answer
    // as if there were no account. A detached claim can still hold the model at that time.
    QPointer<KorvelVPNStore> weak(&store);
    ReferralAccount account{
        [weak]() -> std::optional<std::string> { return weak ? weak->accountId.get() : std::nullopt; },
        [weak]() -> std::optional<AccountAccessContext> { return weak ? weak->accountAccessContext() : std::nullopt; }};
    // The store's own client (the one the application was built over); the store outlives its screens.
    std::shared_ptr<APIClient> api(std::shared_ptr<void>(), &store.api());
    // The api pointer above shares no ownership: it is built from an empty owner and a raw
    // address, so dropping the last copy deletes nothing.
    return {std::move(api), std::move(account), std::make_shared<BundleEnvironmentSource>(),
            isDirectDownloadDistribution(KorvelVPNStore::platformName), nullptr};
}

} // namespace

// The other constructor has finished by the time this body runs, so the widgets and the model
// exist before the store is listened to.
ReferralCenterView::ReferralCenterView(KorvelVPNStore& store, QWidget* parent)
    : ReferralCenterView(storeServices(store), parent)
{
    // Every assignment is announced, also of an equal value: only another account restarts the screen.
    auto seen = std::make_shared<std::optional<std::string>>(store.accountId.get());
    // seen is shared so that the handler can update it from inside a lambda whose captures are
    // const. The reference to store is used only while the store is sending its signal, and the
    // connection ends with the view.
    connect(&store, &ObservableObject::didChange, this, [this, &store, seen](const QString& property) {
        if (property != QStringLiteral("accountId") || store.accountId.get() == *seen)
            return;
        *seen = store.accountId.get();
        // On the next turn: the account ID is assigned before its tokens, and a reload now would send the new
        // ID with the old tokens, or none at all.
        QTimer::singleShot(0, this, [this] {
            if (appeared_)
                accountDidChange();
        });
    });
}

// Cancels the loads started by accountDidChange and through start. Claims, applications and payout
// saves are not among them and go on with their own share of the model.
ReferralCenterView::~ReferralCenterView()
{
    appearance_.cancel();
    tasks_.cancelAll();
}

// Render straight away: dates and amounts are stored in the labels as finished text and would
// otherwise keep the former format.
void ReferralCenterView::setFormats(std::string localeTag, std::string timeZoneId)
{
    localeTag_ = std::move(localeTag);
    timeZoneId_ = std::move(timeZoneId);
    render();
}

// The language is read afresh on each call, so a redraw is enough to pick up another one; locale
// and time zone stay as last set.
referral::Formats ReferralCenterView::formats() const
{
    return {appLanguage::current(), localeTag_, timeZoneId_};
}

// For work that is worth nothing without the screen: tasks_ keeps it, and the destructor cancels
// it.
void ReferralCenterView::start(std::function<Task<void>(CancellationToken)> body)
{
    tasks_.spawn(std::move(body));
}

void ReferralCenterView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Qt sends a show event each time the screen comes back, but the load belongs to the first.
    // Later account changes are handled by the store connection, which ignores them until this
    // flag is set.
    if (!appeared_) {
        appeared_ = true;
        accountDidChange();
    }
}

bool ReferralCenterView::eventFilter(QObject* watched, QEvent* event)
{
    // Keeps codeFocused in step with the real focus of the code field, while renderPersonal does
    // the reverse. The comparison with the state breaks the circle: when a redraw sets the focus,
    // the event finds the state already equal and makes no edit.
    if (watched == codeInput_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        const bool focused = event->type() == QEvent::FocusIn;
        if (model_->state().codeFocused != focused)
            model_->edit([focused](ReferralCenterState& s) { s.codeFocused = focused; });
    }
    // The event is passed on, not consumed, so the field still gets its focus handling.
    return QWidget::eventFilter(watched, event);
}

// Qt sends LanguageChange when a translator is installed or removed; the texts come from the
// referral table and have to be set again by hand.
void ReferralCenterView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        render();
}

namespace {

using Operation = Task<void> (ReferralCenterModel::*)(CancellationToken);

// Runs an operation with the model kept alive until it ends, even if the screen goes first.
Task<void> holding(std::shared_ptr<ReferralCenterModel> model, Operation operation, CancellationToken token)
{
    // The parameters are taken by value and so live in the coroutine's frame. The callers' lambdas
    // only create this task and may be gone before it ends; a reference to their captured model
    // would then dangle.
    auto running = ((*model).*operation)(token);
    co_await running;
}

// Like holding, but for the one operation with an argument; kind is copied into the frame for the
// same reason.
Task<void> loadingMore(std::shared_ptr<ReferralCenterModel> model, std::string kind, CancellationToken token)
{
    auto loading = model->loadMore(std::move(kind), token);
    co_await loading;
}

} // namespace

// Starts the appear load afresh. The former one is cancelled first, so an answer for the previous
// account is not left to compete with the new one.
void ReferralCenterView::accountDidChange()
{
    appearance_.cancel();
    appearance_ = TaskHandle::start(
        [model = model_](CancellationToken token) { return holding(model, &ReferralCenterModel::appear, token); });
}

// Serves both the refresh button and the signal that the environment is known. It runs beside an
// appear load and does not cancel it.
void ReferralCenterView::refresh()
{
    start([model = model_](CancellationToken token) { return holding(model, &ReferralCenterModel::reload, token); });
}

// A claim, an application or a payout save is the person's request to the service: it runs to its end, also
// when the screen is closed meanwhile.
void ReferralCenterView::startClaim()
{
    // The handle is not kept, so neither an account change nor the destructor can cancel the
    // claim. The lambda captures the model and not this, since the view may be gone before the
    // answer comes.
    TaskHandle::start(
        [model = model_](CancellationToken token) { return holding(model, &ReferralCenterModel::claimCode, token); });
}

void ReferralCenterView::submitPartnerApplication()
{
    TaskHandle::start([model = model_](CancellationToken token) {
        return holding(model, &ReferralCenterModel::submitPartnerApplication, token);
    });
}

void ReferralCenterView::savePayoutDetails()
{
    TaskHandle::start([model = model_](CancellationToken token) {
        return holding(model, &ReferralCenterModel::savePayoutDetails, token);
    });
}

// kind names the list to extend; the buttons pass "rewards", "entries" or "payouts". It is
// captured by value because the task outlives this call.
void ReferralCenterView::loadMore(const std::string& kind)
{
    start([model = model_, kind](CancellationToken token) { return loadingMore(model, kind, token); });
}

// Makes the widgets and connections once; texts are left empty for render, which also decides what
// is visible. The pages are both built here and later shown one at a time.
void ReferralCenterView::build()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    // Mode picker: two segments.
    personalMode_ = new PremiumButton(PremiumButtonKind::secondary, {}, this);
    partnerMode_ = new PremiumButton(PremiumButtonKind::secondary, {}, this);
    // A click flips a checkable button by itself. The choice is not taken from the button, though:
    // the handlers write selected to the state, and render sets both checks from it.
    personalMode_->setCheckable(true);
    partnerMode_->setCheckable(true);
    platform::setAccessibility(personalMode_, "referral-personal-mode");
    platform::setAccessibility(partnerMode_, "referral-partner-mode");
    auto* picker = row(this, {personalMode_, partnerMode_}, false);
    platform::setAccessibility(picker, "referral-mode");
    // clicked comes from the user or click(), not from setChecked, so the checks set in render do
    // not come back as an edit.
    connect(personalMode_, &QAbstractButton::clicked, this,
            [this] { model_->edit([](ReferralCenterState& s) { s.selected = "personal"; }); });
    connect(partnerMode_, &QAbstractButton::clicked, this,
            [this] { model_->edit([](ReferralCenterState& s) { s.selected = "partner"; }); });
    column->addWidget(picker);

    message_ = mutedFootnote(this);
    platform::setAccessibility(message_, "referral-message");
    column->addWidget(message_);

    accountNote_ = makeLabel(this, premiumFont(TextStyle::body), PremiumPalette::ink);
    column->addWidget(accountNote_);
    progress_ = new platform::ProgressIndicator(20, this);
    column->addWidget(progress_, 0, Qt::AlignHCenter);

    // Must run before buildPartnerPage, which takes the font of its code label from ownCode_.
    buildPersonalPage();
    column->addWidget(personalPage_);

    buildPartnerPage();
    column->addWidget(partnerPage_);

    // Footer.
    refresh_ = new PremiumButton(PremiumButtonKind::secondary, {}, this);
    refresh_->setSymbol("arrow.clockwise");
    platform::setAccessibility(refresh_, "referral-refresh");
    connect(refresh_, &QAbstractButton::clicked, this, [this] { refresh(); });
    terms_ = new TextLink(premiumFont(TextStyle::footnote), PremiumPalette::brand, this);
    platform::setAccessibility(terms_, "referral-terms");
    // The language is read at the click, so the link opens the page in the language used at that
    // moment.
    connect(terms_, &QAbstractButton::clicked, this,
            [] { platform::Workspace::open(referral::termsURL(appLanguage::current())); });
    auto* footer = new QWidget(this);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(0, 0, 0, 0);
    footerRow->addWidget(refresh_, 0, Qt::AlignVCenter);
    footerRow->addWidget(terms_, 0, Qt::AlignVCenter);
    footerRow->addStretch(1);
    column->addWidget(footer);
    // Takes up spare height below the footer; without it the column would spread the extra space
    // between the cards.
    column->addStretch(1);
}

// The personal page: the offer, the own code to share, the claim of a code and the gifts.
void ReferralCenterView::buildPersonalPage()
{
    personalPage_ = new QWidget(this);
    auto* personal = new QVBoxLayout(personalPage_);
    personal->setContentsMargins(0, 0, 0, 0);
    personal->setSpacing(18);
    auto* hero = makeCard(personalPage_);
    // Symbol and title share a container because the card is given one widget per item. The symbol
    // gets its size and picture in renderPersonal, where the title's font height and the pixel
    // ratio are read.
    heroLine_ = new QWidget(hero);
    heroSymbol_ = new QLabel(heroLine_);
    heroSymbol_->setObjectName(QStringLiteral("referral-hero-symbol"));
    heroSymbol_->setAlignment(Qt::AlignCenter);
    // The title beside it says it.
    platform::setAccessibilityHidden(heroSymbol_);
    heroTitle_ = makeLabel(heroLine_, premiumFont(TextStyle::title2, FontWeight::semibold), PremiumPalette::ink);
    auto* heroRow = new QHBoxLayout(heroLine_);
    heroRow->setContentsMargins(0, 0, 0, 0);
    heroRow->setSpacing(8);
    heroRow->addWidget(heroSymbol_, 0, Qt::AlignTop);
    heroRow->addWidget(heroTitle_, 1);
    giftRule_ = makeLabel(hero, premiumFont(TextStyle::body, FontWeight::medium), PremiumPalette::ink);
    conditions_ = mutedFootnote(hero);
    hero->addItem(heroLine_);
    hero->addItem(giftRule_);
    hero->addItem(conditions_);
    personal->addWidget(hero);

    ownCodeCard_ = makeCard(personalPage_);
    shareHeading_ = makeLabel(ownCodeCard_, premiumFont(TextStyle::headline), PremiumPalette::ink);
    ownCode_ = makeLabel(ownCodeCard_, premiumMonospacedFont(TextStyle::title2), PremiumPalette::ink);
    // The weight is set on a copy of the monospaced font. The partner page reads this font back
    // for its own code label, so a change here shows there too.
    ownCode_->setFont([] {
        QFont f = premiumMonospacedFont(TextStyle::title2);
        f.setWeight(QFont::DemiBold);
        return f;
    }());
    // Lets the code be marked and copied by hand, also when the share row is hidden because the
    // link is not a URL.
    ownCode_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    platform::setAccessibility(ownCode_, "referral-own-code");
    share_ = new PremiumButton(PremiumButtonKind::primary, {}, ownCodeCard_);
    share_->setSymbol("square.and.arrow.up");
    copy_ = new PremiumButton(PremiumButtonKind::secondary, {}, ownCodeCard_);
    // Centred: a stretch goes before the buttons and another after them.
    shareRow_ = row(ownCodeCard_, {share_, copy_}, false, true);
    used_ = mutedFootnote(ownCodeCard_);
    notEligible_ = mutedFootnote(ownCodeCard_);
    // The casts give the braced list a single element type; a list of QLabel and QWidget pointers
    // would not compile.
    for (QWidget* w : {static_cast<QWidget*>(shareHeading_), static_cast<QWidget*>(ownCode_), shareRow_,
                       static_cast<QWidget*>(used_), static_cast<QWidget*>(notEligible_)})
        ownCodeCard_->addItem(w);
    // The link is read from the state at the click, not captured here: a reload may have replaced
    // the wallet since, or removed it, and then nothing happens.
    connect(share_, &QAbstractButton::clicked, this, [this] {
        if (model_->state().wallet)
            if (auto url = referral::shareURL(model_->state().wallet->shareUrl))
                platform::SharingService::share(*url);
    });
    // Copies the link text as it stands in the wallet, while sharing needs the parsed URL.
    connect(copy_, &QAbstractButton::clicked, this, [this] {
        if (model_->state().wallet)
            model_->copyToPasteboard(model_->state().wallet->shareUrl);
    });
    personal->addWidget(ownCodeCard_);

    claimCard_ = makeCard(personalPage_);
    claimHeading_ = makeLabel(claimCard_, premiumFont(TextStyle::headline), PremiumPalette::ink);
    codeInput_ = makeField(claimCard_);
    // Room for a code and the spaces a paste brings around it; a huge paste never reaches the model or the layout.
    codeInput_->setMaxLength(claimFieldMaximumLength);
    platform::setAccessibility(codeInput_, "referral-code-input");
    codeHint_ = mutedFootnote(claimCard_);
    claim_ = new PremiumButton(PremiumButtonKind::primary, {}, claimCard_);
    platform::setAccessibility(claim_, "referral-claim-code");
    savedLine_ = makeLabel(claimCard_, premiumFont(TextStyle::footnote), PremiumPalette::ink);
    claimCard_->addItem(claimHeading_);
    // In the input style the other forms of the window wear.
    claimCard_->addItem(supportInputStyle(codeInput_, 48));
    claimCard_->addItem(codeHint_);
    claimCard_->addItem(claim_, Qt::AlignLeft);
    claimCard_->addItem(savedLine_);
    // textEdited is sent for typing and pasting but not for setText, so syncText in a redraw does
    // not lead back here.
    connect(codeInput_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_->edit([&](ReferralCenterState& s) { s.code = platform::utf8(text); });
    });
    connect(codeInput_, &QLineEdit::returnPressed, this, [this] { startClaim(); });
    // Focus changes have no signal on a line edit; eventFilter catches them.
    codeInput_->installEventFilter(this);
    connect(claim_, &QAbstractButton::clicked, this, [this] { startClaim(); });
    personal->addWidget(claimCard_);

    giftsHeading_ = makeLabel(personalPage_, premiumFont(TextStyle::title2, FontWeight::semibold), PremiumPalette::ink);
    personal->addWidget(giftsHeading_);
    emptyNote_ = mutedFootnote(personalPage_);
    personal->addWidget(emptyNote_);
    // Stays empty until renderPersonal fills it. It has no parent yet; addLayout below hands it to
    // the page's layout, which then owns it.
    rewardRows_ = new QVBoxLayout;
    rewardRows_->setSpacing(18);
    personal->addLayout(rewardRows_);
    moreRewards_ = new PremiumButton(PremiumButtonKind::secondary, {}, personalPage_);
    connect(moreRewards_, &QAbstractButton::clicked, this, [this] { loadMore("rewards"); });
    // Aligned left, the button keeps its natural width instead of filling the column.
    personal->addWidget(moreRewards_, 0, Qt::AlignLeft);
    delivery_ = mutedFootnote(personalPage_);
    personal->addWidget(delivery_);
}

// The partner page.
void ReferralCenterView::buildPartnerPage()
{
    partnerPage_ = new QWidget(this);
    auto* partner = new QVBoxLayout(partnerPage_);
    partner->setContentsMargins(0, 0, 0, 0);
    partner->setSpacing(18);
    auto* rules = makeCard(partnerPage_);
    commissionRule_ = makeLabel(rules, premiumFont(TextStyle::title3, FontWeight::semibold), PremiumPalette::ink);
    commissionDetails_ = mutedFootnote(rules);
    rules->addItem(commissionRule_);
    rules->addItem(commissionDetails_);
    partner->addWidget(rules);
    statusLine_ = makeLabel(partnerPage_, premiumFont(TextStyle::headline), PremiumPalette::ink);
    partner->addWidget(statusLine_);

    applicationCard_ = makeCard(partnerPage_);
    applyTitle_ = makeLabel(applicationCard_, premiumFont(TextStyle::headline), PremiumPalette::ink);
    name_ = makeField(applicationCard_);
    website_ = makeField(applicationCard_);
    email_ = makeField(applicationCard_);
    description_ = makeGrowingField(applicationCard_);
    accept_ = new QCheckBox(applicationCard_);
    accept_->setFont(premiumFont(TextStyle::footnote));
    submit_ = new PremiumButton(PremiumButtonKind::primary, {}, applicationCard_);
    platform::setAccessibility(name_, "partner-name");
    platform::setAccessibility(website_, "partner-website");
    platform::setAccessibility(email_, "partner-email");
    platform::setAccessibility(description_, "partner-description");
    platform::setAccessibility(accept_, "partner-accept-terms");
    platform::setAccessibility(submit_, "partner-apply");
    for (QWidget* w :
         {static_cast<QWidget*>(applyTitle_), static_cast<QWidget*>(name_), static_cast<QWidget*>(website_),
          static_cast<QWidget*>(email_), static_cast<QWidget*>(description_), static_cast<QWidget*>(accept_)})
        applicationCard_->addItem(w);
    applicationCard_->addItem(submit_, Qt::AlignLeft);
    // As with the code field, these handlers answer to user edits alone, so the redraw they cause
    // can set the fields without a loop.
    connect(name_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_->edit([&](ReferralCenterState& s) { s.name = platform::utf8(t); }); });
    connect(website_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_->edit([&](ReferralCenterState& s) { s.website = platform::utf8(t); }); });
    connect(email_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_->edit([&](ReferralCenterState& s) { s.email = platform::utf8(t); }); });
    // A plain text edit has no textEdited signal; textChanged also comes when syncText sets the
    // text. The comparison lets that case pass without an edit, since the state already holds the
    // same text.
    connect(description_, &QPlainTextEdit::textChanged, this, [this] {
        const std::string text = platform::utf8(description_->toPlainText());
        if (text != model_->state().description)
            model_->edit([&](ReferralCenterState& s) { s.description = text; });
    });
    // toggled is also sent by setChecked during a redraw, so it needs the same comparison.
    connect(accept_, &QCheckBox::toggled, this, [this](bool on) {
        if (on != model_->state().accepted)
            model_->edit([&](ReferralCenterState& s) { s.accepted = on; });
    });
    connect(submit_, &QAbstractButton::clicked, this, [this] { submitPartnerApplication(); });
    partner->addWidget(applicationCard_);

    codeCard_ = makeCard(partnerPage_);
    partnerCode_ = makeLabel(codeCard_, premiumMonospacedFont(TextStyle::title2), PremiumPalette::ink);
    // Same semibold font as the personal code. ownCode_ has to exist by now, hence the order in
    // build.
    partnerCode_->setFont(ownCode_->font());
    partnerShare_ = new PremiumButton(PremiumButtonKind::primary, {}, codeCard_);
    partnerShare_->setSymbol("square.and.arrow.up");
    partnerCopy_ = new PremiumButton(PremiumButtonKind::secondary, {}, codeCard_);
    codeCard_->addItem(partnerCode_);
    codeCard_->addItem(row(codeCard_, {partnerShare_, partnerCopy_}, false));
    // Both levels can be absent: there may be no summary, or a summary without a link.
    connect(partnerShare_, &QAbstractButton::clicked, this, [this] {
        const auto& p = model_->state().partner;
        if (p && p->shareUrl)
            if (auto url = referral::shareURL(*p->shareUrl))
                platform::SharingService::share(*url);
    });
    connect(partnerCopy_, &QAbstractButton::clicked, this, [this] {
        const auto& p = model_->state().partner;
        if (p && p->shareUrl)
            model_->copyToPasteboard(*p->shareUrl);
    });
    partner->addWidget(codeCard_);

    earningsCard_ = makeCard(partnerPage_);
    earningsHeading_ = makeLabel(earningsCard_, premiumFont(TextStyle::headline), PremiumPalette::ink);
    earningsCard_->addItem(earningsHeading_);
    // The rows get a widget of their own because the card takes widgets as items. renderPartner
    // empties and refills just this inner layout, so the heading and the button around it stay.
    auto* totals = new QWidget(earningsCard_);
    totalRows_ = new QVBoxLayout(totals);
    totalRows_->setContentsMargins(0, 0, 0, 0);
    earningsCard_->addItem(totals);
    noEarnings_ = mutedFootnote(earningsCard_);
    earningsCard_->addItem(noEarnings_);
    auto* entries = new QWidget(earningsCard_);
    entryRows_ = new QVBoxLayout(entries);
    entryRows_->setContentsMargins(0, 0, 0, 0);
    earningsCard_->addItem(entries);
    moreEntries_ = new PremiumButton(PremiumButtonKind::secondary, {}, earningsCard_);
    connect(moreEntries_, &QAbstractButton::clicked, this, [this] { loadMore("entries"); });
    earningsCard_->addItem(moreEntries_, Qt::AlignLeft);
    partner->addWidget(earningsCard_);

    payoutsCard_ = makeCard(partnerPage_);
    payoutsHeading_ = makeLabel(payoutsCard_, premiumFont(TextStyle::headline), PremiumPalette::ink);
    payoutsCard_->addItem(payoutsHeading_);
    auto* payouts = new QWidget(payoutsCard_);
    payoutRows_ = new QVBoxLayout(payouts);
    payoutRows_->setContentsMargins(0, 0, 0, 0);
    payoutsCard_->addItem(payouts);
    morePayouts_ = new PremiumButton(PremiumButtonKind::secondary, {}, payoutsCard_);
    connect(morePayouts_, &QAbstractButton::clicked, this, [this] { loadMore("payouts"); });
    payoutsCard_->addItem(morePayouts_, Qt::AlignLeft);
    partner->addWidget(payoutsCard_);

    payoutDetailsCard_ = makeCard(partnerPage_);
    payoutTitle_ = makeLabel(payoutDetailsCard_, premiumFont(TextStyle::headline), PremiumPalette::ink);
    payoutHint_ = mutedFootnote(payoutDetailsCard_);
    payoutBadge_ = makeLabel(payoutDetailsCard_, premiumFont(TextStyle::footnote), PremiumPalette::ink);
    method_ = new QComboBox(payoutDetailsCard_);
    method_->setFont(premiumFont(TextStyle::body));
    // The item data carries the value kept in the state and the text is for display alone. This
    // entry has to stay at index 0: renderPartner sets its translated name there.
    method_->addItem(QString(), QStringLiteral("bank"));
    method_->addItem(QStringLiteral("PayPal"), QStringLiteral("paypal"));
    payee_ = makeField(payoutDetailsCard_);
    country_ = makeField(payoutDetailsCard_);
    paymentDetails_ = makeGrowingField(payoutDetailsCard_);
    save_ = new PremiumButton(PremiumButtonKind::primary, {}, payoutDetailsCard_);
    for (QWidget* w :
         {static_cast<QWidget*>(payoutTitle_), static_cast<QWidget*>(payoutHint_), static_cast<QWidget*>(payoutBadge_)})
        payoutDetailsCard_->addItem(w);
    methodTitle_ = makeLabel(payoutDetailsCard_, premiumFont(TextStyle::body), PremiumPalette::ink);
    methodTitle_->setWordWrap(false);
    payoutDetailsCard_->addItem(row(payoutDetailsCard_, {methodTitle_, method_}, false));
    for (QWidget* w :
         {static_cast<QWidget*>(payee_), static_cast<QWidget*>(country_), static_cast<QWidget*>(paymentDetails_)})
        payoutDetailsCard_->addItem(w);
    payoutDetailsCard_->addItem(save_, Qt::AlignLeft);
    // activated is sent when the user picks an entry, not when a redraw calls setCurrentIndex, so
    // no comparison is needed.
    connect(method_, &QComboBox::activated, this, [this](int index) {
        const std::string value = platform::utf8(method_->itemData(index).toString());
        model_->edit([&](ReferralCenterState& s) { s.paymentMethod = value; });
    });
    connect(payee_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_->edit([&](ReferralCenterState& s) { s.payee = platform::utf8(t); }); });
    connect(country_, &QLineEdit::textEdited, this,
            [this](const QString& t) { model_->edit([&](ReferralCenterState& s) { s.country = platform::utf8(t); }); });
    // Guarded like the description: textChanged also follows from a redraw.
    connect(paymentDetails_, &QPlainTextEdit::textChanged, this, [this] {
        const std::string text = platform::utf8(paymentDetails_->toPlainText());
        if (text != model_->state().paymentDetails)
            model_->edit([&](ReferralCenterState& s) { s.paymentDetails = text; });
    });
    connect(save_, &QAbstractButton::clicked, this, [this] { savePayoutDetails(); });
    partner->addWidget(payoutDetailsCard_);
}

// Brings the whole screen in line with the state. It may run at any time and any number of times,
// so it sets both directions of each flag and relies on nothing a former run left behind.
void ReferralCenterView::render()
{
    const ReferralCenterState& state = model_->state();
    const referral::Formats f = formats();
    const auto text = [&](std::string_view key) { return qs(referralText(key, f.language)); };

    // The container got its identifier in build; here it is set again together with a spoken name
    // in the current language.
    platform::setAccessibility(personalMode_->parentWidget(), "referral-mode", referralText("title", f.language));
    personalMode_->setText(text("personal"));
    partnerMode_->setText(text("partner"));
    // One flag drives both buttons, so exactly one is checked. Any value of selected other than
    // "personal" counts as partner.
    const bool personal = state.selected == "personal";
    personalMode_->setChecked(personal);
    partnerMode_->setChecked(!personal);
    // The checkmark repeats the choice as a shape; passing no value takes it off the other button.
    personalMode_->setSymbol(personal ? std::optional<std::string>("checkmark.circle.fill") : std::nullopt);
    partnerMode_->setSymbol(personal ? std::nullopt : std::optional<std::string>("checkmark.circle.fill"));

    message_->setVisible(state.message.has_value());
    message_->setText(qs(state.message.value_or("")));

    // The three results exclude each other, so at most one of the note, the progress sign and the
    // two pages is visible. The mode picker and the footer stay in each case.
    const auto content = referral::content(state, model_->accessContext());
    accountNote_->setText(text("account"));
    accountNote_->setVisible(content == referral::Content::account);
    progress_->setVisible(content == referral::Content::progress);
    personalPage_->setVisible(content == referral::Content::page && personal);
    partnerPage_->setVisible(content == referral::Content::page && !personal);
    // Just the page on show is rendered. The hidden one keeps its old content until a redraw in
    // which it is selected.
    if (content == referral::Content::page) {
        if (personal)
            renderPersonal(f);
        else
            renderPartner(f);
    }

    refresh_->setText(text("refresh"));
    refresh_->setEnabled(!state.busy);
    terms_->setText(text("terms"));
    // The link text does not tell where it leads, so the address is given to assistive technology
    // as a description.
    platform::setAccessibleDescription(terms_, qs(referral::termsURL(f.language).absoluteString()));
}

// Fills the personal page. The offer is set first, since it is shown even without a wallet; the
// rest follows once there is one.
void ReferralCenterView::renderPersonal(const referral::Formats& f)
{
    const ReferralCenterState& state = model_->state();
    const auto text = [&](std::string_view key) { return qs(referralText(key, f.language)); };
    heroTitle_->setText(text("hero"));
    // As tall as the title's first line, in the title's colour.
    const int symbolSize = QFontMetrics(heroTitle_->font()).height();
    heroSymbol_->setFixedSize(symbolSize, symbolSize);
    // Drawn on each redraw at the window's current pixel ratio, so it is sharp again at the next
    // redraw after a move to another screen.
    heroSymbol_->setPixmap(
        platform::SymbolImage::pixmap("gift", symbolSize, PremiumPalette::ink.qColor(), devicePixelRatioF()));
    giftRule_->setText(text("giftRule"));
    conditions_->setText(text("conditions"));

    const auto page = referral::personalPage(state, f);
    // Visibility is set before the early return below. Otherwise cards from an earlier wallet
    // would stay on screen after it is gone.
    for (QWidget* w :
         {static_cast<QWidget*>(ownCodeCard_), static_cast<QWidget*>(giftsHeading_), static_cast<QWidget*>(delivery_)})
        w->setVisible(page.showsWallet);
    claimCard_->setVisible(page.showsClaimCard);
    emptyNote_->setVisible(page.showsEmptyNote);
    moreRewards_->setVisible(page.showsMore);
    moreRewards_->setEnabled(!state.busy);
    moreRewards_->setText(text("more"));
    // Also ahead of the return, so that the gifts of a former account do not remain.
    clearLayout(rewardRows_);
    if (!page.showsWallet)
        return;

    // showsWallet is set only when the state has a wallet, so the dereference is covered by the
    // return above.
    const auto own = referral::ownCode(*state.wallet, f);
    shareHeading_->setText(text("share"));
    ownCode_->setText(qs(own.code));
    // Hides sharing and copying together when the link is no absolute URL; the code itself stays
    // readable.
    shareRow_->setVisible(own.shareURL.has_value());
    share_->setText(text("share"));
    copy_->setText(text("copy"));
    used_->setText(qs(own.usedLine));
    notEligible_->setText(text("notEligible"));
    notEligible_->setVisible(own.showsNotEligible);

    claimHeading_->setText(text("code"));
    codeInput_->setPlaceholderText(text("code"));
    // The placeholder is gone once a code is typed; the heading above names the field.
    platform::setAccessibleName(codeInput_, text("code"));
    // Needed for changes that did not come from typing, such as a code altered by the model.
    syncText(codeInput_, state.code);
    // Moves the real focus to where the state wants it, in either direction and only on a
    // difference. The focus event this sends reaches eventFilter while the state already has the
    // new value.
    if (state.codeFocused && !codeInput_->hasFocus())
        codeInput_->setFocus();
    else if (!state.codeFocused && codeInput_->hasFocus())
        codeInput_->clearFocus();
    codeHint_->setText(text("codeHint"));
    claim_->setText(text("apply"));
    claim_->setEnabled(referral::canClaim(state));
    savedLine_->setVisible(page.savedLine.has_value());
    savedLine_->setText(qs(page.savedLine.value_or("")));

    giftsHeading_->setText(text("gifts"));
    emptyNote_->setText(text("empty"));
    delivery_->setText(text("delivery"));
    // Each gift becomes a card: symbol, title and state in a header, then one label per date line.
    // The cards are made from scratch in each redraw, so nothing may keep a pointer to them.
    for (const auto& reward : page.rewards) {
        auto* card = makeCard(personalPage_);
        auto* symbol = new QLabel(card);
        symbol->setPixmap(
            platform::SymbolImage::pixmap("gift.fill", 20, PremiumPalette::brand.qColor(), devicePixelRatioF()));
        platform::setAccessibilityHidden(symbol);
        auto* titles = new QWidget(card);
        auto* titleColumn = new QVBoxLayout(titles);
        titleColumn->setContentsMargins(0, 0, 0, 0);
        titleColumn->setSpacing(6);
        auto* title = makeLabel(titles, premiumFont(TextStyle::headline), PremiumPalette::ink);
        title->setText(qs(reward.title));
        auto* caption = makeLabel(titles, premiumFont(TextStyle::subheadline), PremiumPalette::brand);
        caption->setText(qs(reward.stateText));
        titleColumn->addWidget(title);
        titleColumn->addWidget(caption);
        auto* header = new QWidget(card);
        auto* headerRow = new QHBoxLayout(header);
        headerRow->setContentsMargins(0, 0, 0, 0);
        // Top alignment keeps the symbol beside the title when that wraps or the state stands
        // below it.
        headerRow->addWidget(symbol, 0, Qt::AlignTop);
        headerRow->addWidget(titles, 1);
        card->addItem(header);
        for (const auto& line : reward.dateLines) {
            auto* label = makeLabel(card, premiumFont(TextStyle::footnote), PremiumPalette::ink);
            label->setText(qs(line));
            card->addItem(label);
        }
        rewardRows_->addWidget(card);
    }
}

// Fills the partner page. The rules, the status and the application come first because they are
// shown before an approval; codes, earnings and payouts follow only for an approved or suspended
// partner.
void ReferralCenterView::renderPartner(const referral::Formats& f)
{
    const ReferralCenterState& state = model_->state();
    const auto text = [&](std::string_view key) { return qs(referralText(key, f.language)); };
    commissionRule_->setText(text("commissionRule"));
    commissionDetails_->setText(text("commissionDetails"));

    const auto page = referral::partnerPage(state, f);
    statusLine_->setVisible(page.statusLine.has_value());
    statusLine_->setText(qs(page.statusLine.value_or("")));

    applicationCard_->setVisible(page.showsApplication);
    applyTitle_->setText(text("applyPartner"));
    name_->setPlaceholderText(text("name"));
    website_->setPlaceholderText(text("website"));
    email_->setPlaceholderText(text("email"));
    description_->setPlaceholderText(text("description"));
    accept_->setText(text("accept"));
    // Filled in even while the card is hidden, so a rejected partner who sees it again finds the
    // fields equal to the state.
    syncText(name_, state.name);
    syncText(website_, state.website);
    syncText(email_, state.email);
    syncText(description_, state.description);
    if (accept_->isChecked() != state.accepted)
        accept_->setChecked(state.accepted);
    submit_->setText(text("submit"));
    submit_->setEnabled(referral::canSubmitPartnerApplication(state));

    // Needs both conditions: an approved partner whose link is missing or no URL gets no code
    // card, though the other sections appear.
    codeCard_->setVisible(page.showsSections && page.codeCardURL.has_value());
    earningsCard_->setVisible(page.showsSections);
    payoutsCard_->setVisible(page.showsSections && page.showsPayoutHistory);
    payoutDetailsCard_->setVisible(page.showsSections);
    // The three lists are emptied before the return, so a partner who loses the sections leaves no
    // amounts behind in hidden cards.
    clearLayout(totalRows_);
    clearLayout(entryRows_);
    clearLayout(payoutRows_);
    if (!page.showsSections)
        return;

    partnerCode_->setText(qs(page.code));
    partnerShare_->setText(text("share"));
    partnerCopy_->setText(text("copy"));

    earningsHeading_->setText(text("earnings"));
    for (const auto& total : page.totals) {
        // Made without a parent; row puts both labels into its container, which then owns them and
        // is deleted by clearLayout together with them.
        auto* label =
            makeLabel(nullptr, premiumFont(TextStyle::subheadline, FontWeight::semibold), PremiumPalette::ink);
        label->setText(qs(total.label));
        auto* amount =
            makeLabel(nullptr, premiumFont(TextStyle::subheadline, FontWeight::semibold), PremiumPalette::ink);
        amount->setText(qs(total.amount));
        // An amount stays on one line, and the label beside it wraps instead when space is short.
        amount->setWordWrap(false);
        totalRows_->addWidget(row(earningsCard_, {label, amount}, true));
    }
    noEarnings_->setText(text("noEarnings"));
    noEarnings_->setVisible(page.showsNoEarnings);
    for (const auto& entry : page.entries) {
        // Kind and caption stand in a column of their own so that the amount can sit to the right
        // of both.
        auto* texts = new QWidget;
        auto* textColumn = new QVBoxLayout(texts);
        textColumn->setContentsMargins(0, 0, 0, 0);
        textColumn->setSpacing(4);
        auto* kind = makeLabel(texts, premiumFont(TextStyle::body), PremiumPalette::ink);
        kind->setText(qs(entry.kind));
        auto* caption = makeLabel(texts, premiumFont(TextStyle::caption), PremiumPalette::inkMuted);
        caption->setText(qs(entry.caption));
        textColumn->addWidget(kind);
        textColumn->addWidget(caption);
        auto* amount = makeLabel(nullptr, premiumMonospacedFont(TextStyle::subheadline), PremiumPalette::ink);
        amount->setText(qs(entry.amount));
        amount->setWordWrap(false);
        // Aligned to the top, the amount lines up with the kind and not with the middle of the two
        // lines.
        amount->setAlignment(Qt::AlignRight | Qt::AlignTop);
        entryRows_->addWidget(row(earningsCard_, {texts, amount}, true));
        // A divider follows each entry, the last one included. It is a separate item of
        // entryRows_, so clearLayout removes it like a row.
        auto* divider = new QFrame(earningsCard_);
        divider->setFrameShape(QFrame::HLine);
        platform::setAccessibleKind(divider, platform::AccessibleKind::separator);
        divider->setStyleSheet(QStringLiteral("color: %1;").arg(PremiumPalette::hairline.qColor().name()));
        entryRows_->addWidget(divider);
    }
    moreEntries_->setText(text("more"));
    moreEntries_->setVisible(page.showsMoreEntries);
    moreEntries_->setEnabled(!state.busy);

    payoutsHeading_->setText(text("payouts"));
    for (const auto& payout : page.payouts) {
        const QFont font = premiumFont(TextStyle::footnote);
        auto* period = makeLabel(nullptr, font, PremiumPalette::ink);
        period->setText(qs(payout.period));
        auto* amount = makeLabel(nullptr, font, PremiumPalette::ink);
        // Amount and state share one label that does not wrap, so the state stays next to its
        // amount at the right edge.
        amount->setText(qs(payout.amount) + QStringLiteral("  ") + qs(payout.state));
        amount->setWordWrap(false);
        payoutRows_->addWidget(row(payoutsCard_, {period, amount}, true));
    }
    morePayouts_->setText(text("more"));
    morePayouts_->setVisible(page.showsMorePayouts);
    morePayouts_->setEnabled(!state.busy);

    payoutTitle_->setText(text("payoutDetails"));
    payoutHint_->setText(text("payoutHint"));
    payoutBadge_->setText(qs(page.payoutBadge));
    // Index 0 is the bank entry added with an empty text in buildPartnerPage; the other entry is a
    // brand name and needs no translation.
    method_->setItemText(0, text("bank"));
    methodTitle_->setText(text("method"));
    // findData looks for the stored value, not the translated text, and gives -1 for an unknown
    // method; the box then keeps its selection.
    const int methodIndex = method_->findData(qs(state.paymentMethod));
    if (methodIndex >= 0 && method_->currentIndex() != methodIndex)
        method_->setCurrentIndex(methodIndex);
    payee_->setPlaceholderText(text("payee"));
    country_->setPlaceholderText(text("country"));
    paymentDetails_->setPlaceholderText(text("details"));
    // Reached only when the sections are shown, so the payout fields are not updated for a partner
    // still waiting for approval.
    syncText(payee_, state.payee);
    syncText(country_, state.country);
    syncText(paymentDetails_, state.paymentDetails);
    save_->setText(text("save"));
    // Evaluated again in each redraw, so the button follows every edit that reaches the state and
    // is off while the model is busy.
    save_->setEnabled(referral::canSavePayoutDetails(state));
}

} // namespace korvel
