#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/locations/LocationsView.h"

#include "app/copy/AppCopy.h"
#include "app/style/ConnectionAmbientBackdrop.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/AppSheet.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "app/views/dashboard/ConnectionReleaseBanner.h"
#include "app/views/dashboard/ForeignBlockingNoticeView.h"
#include "app/views/sheets/CompactDataUseNoticeView.h"
#include "app/views/sheets/DataUseDisclosureSheetView.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/text/Text.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Sheet.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace korvel {

using platform::qs;

namespace {

constexpr int canvasWidth = 420;
constexpr const char* egressSymbol = "network.badge.shield.half.filled";

// A secondary-style button whose label is a symbol and text that wrap.
class NoticeButton : public QAbstractButton {
public:
    // Empty until setText: the notice starts hidden.
    explicit NoticeButton(Qt::Alignment alignment)
    {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(18, 12, 18, 12);
        label_ = new ConnectionSymbolLabel({}, {}, premiumFont(platform::TextStyle::footnote), PremiumPalette::ink,
                                           alignment);
        label_->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(label_);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    void setText(const std::string& symbol, const std::string& text)
    {
        label_->setContent(symbol, text, PremiumPalette::ink);
        platform::setAccessibleName(this, qs(text));
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return layout()->heightForWidth(w); }

protected:
    void paintEvent(QPaintEvent*) override { paintNoticeCard(*this, isDown(), isEnabled()); }

private:
    ConnectionSymbolLabel* label_;
};

// The page's layout. Until the page has been painted it asks the canvas for no more than the viewport, so the
// window's first show lays it out once, at the viewport's size; its full height, and with it the scroll bar, follow
// in the next turn. (Taken at once, the height would bring the bar in during the show, and the bar would narrow the
// viewport and lay the page out a second time before the first frame.)
class PageLayout : public QHBoxLayout {
public:
    explicit PageLayout(QWidget* page) : QHBoxLayout(page) { page->installEventFilter(this); }

    bool hasHeightForWidth() const override { return !fitsViewport_ && QHBoxLayout::hasHeightForWidth(); }
    QSize minimumSize() const override { return fitsViewport_ ? QSize(0, 0) : QHBoxLayout::minimumSize(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && fitsViewport_) {
            watched->removeEventFilter(this);
            QMetaObject::invokeMethod(
                this,
                [this] {
                    fitsViewport_ = false;
                    invalidate();
                    parentWidget()->updateGeometry();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool fitsViewport_ = true;
};

QWidget* defaultPrivacyNotice(const AppCopy& copy, bool showNoLogClaims)
{
    DataUseNoticeContent notice;
    notice.title = std::string(copy.dataUseTitle);
    notice.privacyPoint = std::string(showNoLogClaims ? copy.noBrowsingLogs : copy.dataUsePurposeTitle);
    notice.body = std::string(copy.dataUseHeroBody);
    notice.actionTitle = std::string(copy.dataUseAccept);
    return new CompactDataUseNoticeView(std::move(notice), false);
}

} // namespace

std::string ConnectionDashboardView::navigationTitle(AppLanguage language)
{
    return std::string(AppCopy::forLanguage(language).productName);
}

std::string ConnectionDashboardView::egressUnavailableText(AppLanguage language)
{
    return std::string(AppCopy::forLanguage(language).dedicatedExitUnavailable);
}

bool ConnectionDashboardView::showsEgressNotice(const ConnectionDashboardInputs& inputs)
{
    return inputs.selectedEgressMode != DedicatedIPEgressMode::shared && !inputs.isSelectedEgressUsable;
}

bool ConnectionDashboardView::showsSupportButton(const ConnectionDashboardInputs& inputs)
{
    return inputs.state.kind == ConnectionState::Kind::error;
}

bool ConnectionDashboardView::showsPrivacyNotice(const ConnectionDashboardInputs& inputs)
{
    return !inputs.hasAcceptedDataUseDisclosure;
}

bool ConnectionDashboardView::privacyNoticeShowsNoLogClaims(const ConnectionDashboardInputs& inputs)
{
    return claimAvailable(inputs.clientExperience, &CustomerClaimEvidence::noLogPosture);
}

ConnectionHeroInputs ConnectionDashboardView::heroInputs(const ConnectionDashboardInputs& inputs)
{
    const auto p = ConnectionDashboardPresentation::make(inputs);
    ConnectionHeroInputs hero;
    hero.statusText = p.statusText();
    hero.statusColor = p.statusColor();
    hero.statusIconName = p.statusIconName();
    hero.routeLabel = std::string(p.copy.locationsTitle);
    hero.buttonTitle = p.buttonTitle();
    hero.buttonIconName = p.buttonIconName();
    hero.primaryActionEnabled = p.primaryActionEnabled(inputs.connectionCommandInFlight);
    hero.usesCompactPrimaryAction = p.usesCompactPrimaryAction();
    hero.isProtected = p.isProtected();
    hero.isTransitioning = p.isTransitioning();
    hero.location = p.location();
    hero.countryCode = inputs.displayedRegion().countryCode;
    hero.regionCode = inputs.displayedRegion().id;
    hero.hint = p.hint();
    hero.statusHintVisible = p.statusHintVisible();
    // The dashboard shows its own notice below the hero instead.
    hero.dataUseNotice = std::nullopt;
    hero.bootstrap = {inputs.isLoading, inputs.accountId, inputs.isAccountSetupDeferred, inputs.bootstrapErrorMessage};
    return hero;
}

ConnectionDashboardView::ConnectionDashboardView(std::shared_ptr<ConnectionDashboardBackend> backend,
                                                 ConnectionDashboardHostActions host,
                                                 PrivacyNoticeFactory privacyNotice, QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), host_(std::move(host)),
      privacyNoticeFactory_(privacyNotice ? std::move(privacyNotice) : PrivacyNoticeFactory(defaultPrivacyNotice))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* backdrop = new ConnectionAmbientBackdrop;
    // The backdrop holds the canvas: left transparent for the mouse, it would hide every control on it from clicks.
    backdrop->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    outer->addWidget(backdrop);
    auto* backdropLayout = new QVBoxLayout(backdrop);
    backdropLayout->setContentsMargins(0, 0, 0, 0);
    canvas_ = new QScrollArea;
    canvas_->setWidgetResizable(true);
    canvas_->setFrameShape(QFrame::NoFrame);
    // The wheel scrolls it and Tab brings each control into view; as a Tab stop of its own it would show nothing.
    canvas_->setFocusPolicy(Qt::NoFocus);
    auto* page = new QWidget;
    auto* centre = new PageLayout(page);
    centre->setContentsMargins(20, 28, 20, 28);
    auto* column = new QWidget;
    column->setMaximumWidth(canvasWidth);
    stack_ = new QVBoxLayout(column);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(22);
    centre->addWidget(column, 1, Qt::AlignTop | Qt::AlignHCenter);
    canvas_->setWidget(page);
    // The backdrop behind shows through the scroll area.
    canvas_->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    backdropLayout->addWidget(canvas_);

    const auto inputs = backend_->inputs();
    ConnectionHeroActions actions;
    actions.retryAction = [this] {
        if (host_.onBootstrapRetry)
            host_.onBootstrapRetry();
    };
    actions.locationAction = [this] { presentRegionPicker(); };
    actions.action = [this] { performPrimaryAction(false); };
    hero_ = new ConnectionHeroView(heroInputs(inputs), std::move(actions));
    stack_->addWidget(hero_);
    // The items are made once and shown, hidden and written in the language in force by refresh(), so a
    // change never takes the focus from one of them.
    foreignBlocking_ = new ForeignBlockingNoticeView;
    connect(foreignBlocking_, &ForeignBlockingNoticeView::stopRequested, this,
            [this] { backend_->stopForeignBlocking(); });
    auto* egress = new NoticeButton(Qt::AlignLeft);
    connect(egress, &QAbstractButton::clicked, this, [this] {
        if (host_.onLocationRequested)
            host_.onLocationRequested();
    });
    egressNotice_ = egress;
    support_ = new PremiumButton(PremiumButtonKind::secondary, {});
    support_->setSymbol("lifepreserver.fill");
    support_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(support_, &QAbstractButton::clicked, this, [this] {
        if (host_.onSupportRequested)
            host_.onSupportRequested();
    });
    privacyNotice_ = new QWidget;
    auto* inset = new QVBoxLayout(privacyNotice_);
    inset->setContentsMargins(18, 4, 18, 4);
    lowerStage_ = new ConnectionLowerStage(AppCopy::current(), inputs.clientRelease);
    // Above the hero: while it shows, the network is blocked whatever the hero says, and it must be seen unscrolled.
    foreignBlocking_->hide();
    stack_->insertWidget(0, foreignBlocking_);
    for (QWidget* item : {static_cast<QWidget*>(egressNotice_), static_cast<QWidget*>(support_)}) {
        item->hide();
        stack_->addWidget(item);
    }
    // Not hidden here: refresh() hides it when it is not shown. A notice shown again while the view is not yet
    // on screen would lay itself out at a size the window never has, before the first frame.
    stack_->addWidget(privacyNotice_);
    stack_->addWidget(lowerStage_);
    stack_->addStretch(1);
    connect(backend_.get(), &ConnectionDashboardBackend::changed, this, &ConnectionDashboardView::scheduleRefresh);
    refresh();
    // The page went into the canvas while its column was empty, and its layout still holds the empty column's
    // size: laid out with it, the window's first show would size the column at width 0 and again at its own.
    column->updateGeometry();
}

ConnectionDashboardView::~ConnectionDashboardView()
{
    // The sheets belong to the window; they close with the dashboard.
    if (dataUseSheet_)
        dataUseSheet_->close();
    if (regionPickerSheet_)
        regionPickerSheet_->close();
}

void ConnectionDashboardView::setPrivacyNoticeFactory(PrivacyNoticeFactory factory)
{
    privacyNoticeFactory_ = factory ? std::move(factory) : PrivacyNoticeFactory(defaultPrivacyNotice);
    privacyNoticeStale_ = true;
    refresh();
}

void ConnectionDashboardView::scheduleRefresh()
{
    if (refreshPending_)
        return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPending_ = false;
        refresh();
    });
}

ForeignBlockingNoticeView* ConnectionDashboardView::foreignBlockingNotice() const
{
    return foreignBlocking_->isHidden() ? nullptr : foreignBlocking_;
}

QWidget* ConnectionDashboardView::egressNotice() const
{
    return egressNotice_->isHidden() ? nullptr : egressNotice_;
}

PremiumButton* ConnectionDashboardView::supportButton() const
{
    return support_->isHidden() ? nullptr : support_;
}

QWidget* ConnectionDashboardView::privacyNotice() const
{
    return privacyNotice_->isVisibleTo(this) ? privacyNotice_ : nullptr;
}

ConnectionLowerStage* ConnectionDashboardView::lowerStage() const
{
    return lowerStage_;
}

ConnectionDashboardInputs ConnectionDashboardView::shownInputs()
{
    ConnectionDashboardInputs inputs = backend_->inputs();
    if (!connectPressed_)
        return inputs;
    if (!inputs.state.isIdle() || inputs.connectionCommandInFlight) {
        // The controller has taken the connect over.
        connectPressed_ = false;
        return inputs;
    }
    inputs.state = ConnectionState::connecting();
    inputs.connectionCommandInFlight = true;
    return inputs;
}

void ConnectionDashboardView::refresh()
{
    const auto inputs = shownInputs();
    const AppLanguage language = appLanguage::current();
    const AppCopy& copy = AppCopy::forLanguage(language);
    setWindowTitle(qs(navigationTitle(language)));
    hero_->setInputs(heroInputs(inputs));

    // The hidden items' texts are written when they show: measuring them would only delay the first frame.
    const bool showsForeignBlocking = ForeignBlockingNoticeView::shows(inputs.foreignBlocking);
    if (showsForeignBlocking)
        foreignBlocking_->setContent(copy, inputs.foreignBlocking);
    foreignBlocking_->setVisible(showsForeignBlocking);
    const bool showsEgress = showsEgressNotice(inputs);
    if (showsEgress)
        static_cast<NoticeButton*>(egressNotice_)->setText(egressSymbol, egressUnavailableText(language));
    egressNotice_->setVisible(showsEgress);
    const bool showsSupport = showsSupportButton(inputs);
    if (showsSupport)
        support_->setText(qs(copy.supportTab));
    support_->setVisible(showsSupport);

    // The notice is read-only: another language or claim makes its content anew inside the kept item.
    const bool noLogClaims = privacyNoticeShowsNoLogClaims(inputs);
    const bool showsNotice = showsPrivacyNotice(inputs);
    if (showsNotice && (!privacyNoticeContent_ || shownLanguage_ != rawValue(language) ||
                        noLogClaims != shownNoLogClaims_ || privacyNoticeStale_)) {
        if (privacyNoticeContent_) {
            privacyNoticeContent_->hide();
            privacyNoticeContent_->deleteLater();
        }
        privacyNoticeContent_ = privacyNoticeFactory_(copy, noLogClaims);
        privacyNotice_->layout()->addWidget(privacyNoticeContent_);
        shownNoLogClaims_ = noLogClaims;
        shownLanguage_ = rawValue(language);
        privacyNoticeStale_ = false;
    }
    if (showsNotice != privacyNotice_->isVisibleTo(this))
        privacyNotice_->setVisible(showsNotice);

    lowerStage_->setRelease(copy, inputs.clientRelease);
}

void ConnectionDashboardView::presentRegionPicker()
{
    if (!regionPickerFactory_) {
        // No picker is available in this build: the locations tab offers the same choice.
        if (host_.onLocationRequested)
            host_.onLocationRequested();
        return;
    }
    if (showingRegionPicker_)
        return;
    showingRegionPicker_ = true;
    auto sheetPointer = std::make_shared<QPointer<platform::Sheet>>();
    QWidget* content = regionPickerFactory_([sheetPointer] {
        if (*sheetPointer)
            (*sheetPointer)->dismiss();
    });
    auto* sheet = makeAppSheet(AppSheet::regionPicker, this, content, LocationsView::regionPickerSize,
                               LocationsView::regionPickerSize);
    sheet->setFixedSize(LocationsView::regionPickerSize);
    sheet->setWindowTitle(platform::qs(AppCopy::current().locationsTitle));
    *sheetPointer = sheet;
    // While a switch runs the picker stays, so its outcome is seen.
    if (auto* locations = qobject_cast<LocationsView*>(content))
        connect(locations, &LocationsView::switchInProgressChanged, sheet,
                &platform::Sheet::setInteractiveDismissDisabled);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this] { showingRegionPicker_ = false; });
    regionPickerSheet_ = sheet;
    sheet->open();
}

void ConnectionDashboardView::performPrimaryAction(bool disclosureAccepted)
{
    switch (routePrimaryAction(shownInputs(), disclosureAccepted)) {
    case PrimaryActionRoute::none:
        return;
    case PrimaryActionRoute::catalogRetry:
        if (host_.onConnectionCatalogRetry)
            host_.onConnectionCatalogRetry();
        return;
    case PrimaryActionRoute::disconnect:
        backend_->disconnect();
        return;
    case PrimaryActionRoute::presentDataUseDisclosure:
        if (showingDataUseDisclosure_)
            return;
        showingDataUseDisclosure_ = true;
        dataUseSheet_ = DataUseDisclosureSheetView::present(
            this, AppCopy::current(), [this] { acceptDataUseDisclosure(); },
            [self = QPointer<ConnectionDashboardView>(this)] {
                if (self)
                    self->showingDataUseDisclosure_ = false;
            });
        return;
    case PrimaryActionRoute::startConnect:
        if (!backend_->inputs().isSelectedEgressUsable)
            return;
        startDashboardConnect(backend_);
        // The connect starts from the loop once the press has returned; the window says it is under way in the
        // frame after the press, and the controller's own state takes over once it has started (or refused).
        connectPressed_ = true;
        MainThreadExecutor::shared().post([self = QPointer<ConnectionDashboardView>(this)] {
            if (!self)
                return;
            self->connectPressed_ = false;
            self->scheduleRefresh();
        });
        refresh();
        return;
    }
}

void ConnectionDashboardView::acceptDataUseDisclosure()
{
    backend_->acceptDataUseDisclosure();
    showingDataUseDisclosure_ = false;
    if (dataUseSheet_)
        dataUseSheet_->dismiss();
    performPrimaryAction(true);
}

} // namespace korvel
