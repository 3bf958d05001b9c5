/*
 * Keeps an exit-address card in step with the store and turns button clicks into store commands. A
 * store change schedules one refresh per event-loop turn, which asks the subclass for a
 * presentation and writes it into widgets made once in the constructor. Separately, a polling task
 * asks the subclass to refresh its status, but only while the widget is shown and its screen is on
 * display. Clicks go to the subclass's run, which either switches the egress mode at once or
 * starts a detached command that the panel does not own.
 */
#include "app/views/locations/ExitAddressPanels.h"

#include "app/store/KorvelVPNStore.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/style/PremiumText.h"
#include "app/views/locations/LocationComponents.h"
#include "platform/concurrency/Clocks.h"
#include "platform/power/LowPowerMode.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "shared/models/DedicatedIPStatusPollInterval.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace korvel {

namespace {

using platform::FontWeight;
using platform::TextStyle;

// Runs a store command nobody waits for; the store outlives every panel.
void runDetached(QPointer<KorvelVPNStore> store, std::function<Task<void>(KorvelVPNStore&)> command)
{
    // Started outside the panel's tasks_, so the destructor's cancelAll does not reach a claim or
    // a key change under way. The store is checked when the task runs, since it is held only by a
    // QPointer.
    TaskHandle::start([store, command = std::move(command)](CancellationToken) -> Task<void> {
        if (!store)
            co_return;
        auto running = command(*store);
        co_await running;
    });
}

} // namespace

ExitAddressPanel::ExitAddressPanel(KorvelVPNStore& store, bool isVisible, bool isDedicated, QWidget* parent)
    : QWidget(parent), store_(&store), isVisible_(isVisible), isDedicated_(isDedicated)
{
    setObjectName(isDedicated ? "dedicated-ip-panel" : "private-ip-panel");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    // Made once; a change sets their texts, so a focused action keeps the focus.
    title_ = locationTextLabel({}, premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink, this);
    layout->addWidget(title_);
    state_ = new PremiumText({}, premiumFont(TextStyle::subheadline), PremiumPalette::inkMuted, 0, this);
    layout->addWidget(state_);
    address_ =
        locationTextLabel({}, premiumFont(TextStyle::callout, FontWeight::semibold), PremiumPalette::brand, this);
    layout->addWidget(address_);
    notice_ =
        locationTextLabel({}, premiumFont(TextStyle::footnote, FontWeight::medium), PremiumPalette::warning, this);
    layout->addWidget(notice_);
    disclosure_ = new PremiumText({}, premiumFont(TextStyle::footnote), PremiumPalette::inkMuted, 0, this);
    disclosure_->setObjectName("dedicated-ip-privacy-disclosure");
    layout->addWidget(disclosure_);
    actionsRow_ = new QWidget(this);
    auto* buttons = new QHBoxLayout(actionsRow_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    layout->addWidget(actionsRow_);
    // These parts depend on optional values. Hidden, they take no room or spacing in the layout
    // until refresh has something to show.
    for (QWidget* part : {static_cast<QWidget*>(address_), static_cast<QWidget*>(notice_),
                          static_cast<QWidget*>(disclosure_), actionsRow_})
        part->hide();
    // Joins bursts of changes: the first one queues a refresh and the rest of that turn return
    // early, so five signals in a row cost one refresh.
    auto pending = std::make_shared<bool>(false);
    connect(&store, &ObservableObject::didChange, this, [this, pending] {
        if (*pending)
            return;
        *pending = true;
        QTimer::singleShot(0, this, [this, pending] {
            *pending = false;
            // The flag is cleared before this call, so a change signalled during the refresh
            // queues another one and is not lost.
            refresh();
        });
    });
    // The first refresh waits for the event loop because presentation() is pure virtual here and
    // the subclass is not built yet while this constructor runs.
    QTimer::singleShot(0, this, [this] { refresh(); });
}

ExitAddressPanel::~ExitAddressPanel()
{
    // The polling task captures this, so it is cancelled before the members go away.
    tasks_.cancelAll();
}

void ExitAddressPanel::refreshNow()
{
    refresh();
}

void ExitAddressPanel::setVisibleOnScreen(bool isVisible)
{
    if (isVisible_ == isVisible)
        return;
    isVisible_ = isVisible;
    // The parameter hides QWidget::isVisible(), hence the explicit this. If the widget itself is
    // not shown, only the flag is stored, and showEvent starts the polling later.
    if (!isVisible_)
        stopRefreshing();
    else if (this->isVisible())
        startRefreshing();
}

void ExitAddressPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Starts nothing while the screen flag is off; startRefreshing tests it.
    startRefreshing();
}

void ExitAddressPanel::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    stopRefreshing();
}

void ExitAddressPanel::stopRefreshing()
{
    refreshing_.cancel();
    // Dropping the handle lets the next start pass its running check at once, even if the
    // cancelled task has not finished yet.
    refreshing_ = {};
}

void ExitAddressPanel::startRefreshing()
{
    // Both showEvent and setVisibleOnScreen lead here, so an unfinished task is left alone;
    // otherwise two loops would poll side by side.
    if (!isVisible_ || (refreshing_.isValid() && !refreshing_.isFinished()))
        return;
    refreshing_ = tasks_.spawn([this](CancellationToken token) -> Task<void> {
        // The first refresh runs without a wait. A restarted loop counts from 0 again, so the
        // subclass's interval also starts over.
        for (std::int64_t attempt = 0;; ++attempt) {
            auto refreshing = refreshStatus();
            co_await refreshing;
            // A cancel can arrive while the refresh is suspended, so it is tested before
            // refreshInterval is called on the panel.
            if (token.isCancelled())
                co_return;
            const auto wait = std::chrono::seconds(refreshInterval(attempt));
            auto sleeping = Clocks::shared().sleep(wait, token);
            co_await sleeping;
            // A cancel during the wait ends the loop here, before another refresh begins.
            if (token.isCancelled())
                co_return;
        }
    });
}

void ExitAddressPanel::refresh()
{
    // Once the store is gone the last shown texts stay as they are.
    if (!store_)
        return;
    const auto panel = presentation();
    const AppLanguage language = appLanguage::current();
    // Visibility follows whether a value is present, not whether it is empty. The text is cleared
    // as well, so a hidden label keeps no old content.
    const auto setOptional = [](QLabel* label, const std::optional<std::string>& text) {
        label->setText(platform::qs(text.value_or(std::string())));
        label->setVisible(text.has_value());
    };
    title_->setText(platform::qs(panel.title));
    state_->setText(panel.stateText);
    setOptional(address_, panel.addressLine);
    setOptional(notice_, panel.noticeText);
    disclosure_->setText(panel.disclosureText.value_or(std::string()));
    disclosure_->setVisible(panel.disclosureText.has_value());
    setActions(panel, language);
}

void ExitAddressPanel::setActions(const ExitAddressPanelPresentation& panel, AppLanguage language)
{
    auto* row = static_cast<QHBoxLayout*>(actionsRow_->layout());
    // An unchanged set keeps its buttons, and with them focus and a press in progress; only titles
    // and enabled states are updated below.
    if (panel.actions != shownActions_) {
        // Another set of actions: the buttons are made anew, the rest of the card stays.
        for (PremiumButton* button : buttons_) {
            row->removeWidget(button);
            // Later: the button may be inside its own click.
            button->hide();
            button->deleteLater();
        }
        buttons_.clear();
        for (const auto action : panel.actions) {
            auto* button = new PremiumButton(PremiumButtonKind::secondary, {}, actionsRow_);
            platform::setAccessibility(button, exitAddressActionIdentifier(action, isDedicated_));
            // The action is captured by value, so a click does not depend on the button's position
            // in the row.
            connect(button, &QAbstractButton::clicked, this, [this, action] { run(action); });
            // Inserting at the current count puts each button before the stretch added in the
            // constructor: three actions take places 0 to 2 and the stretch moves to 3, which
            // keeps the buttons at the left.
            row->insertWidget(int(buttons_.size()), button);
            buttons_.push_back(button);
        }
        shownActions_ = panel.actions;
    }
    // buttons_ and shownActions_ run in parallel, one button for each action. Titles are set on
    // every refresh, so a language change reaches buttons that were kept.
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        buttons_[i]->setText(platform::qs(exitAddressActionTitle(shownActions_[i], language)));
        buttons_[i]->setEnabled(panel.actionsEnabled);
    }
    actionsRow_->setVisible(!buttons_.empty());
}

void ExitAddressPanel::paintEvent(QPaintEvent*)
{
    paintLocationSurfaceCard(*this);
}

DedicatedIPPanel::DedicatedIPPanel(KorvelVPNStore& store, bool isVisible,
                                   std::function<void()> onSharedConnectionRequested, QWidget* parent)
    : ExitAddressPanel(store, isVisible, true, parent),
      onSharedConnectionRequested_(std::move(onSharedConnectionRequested))
{
}

ExitAddressPanelPresentation DedicatedIPPanel::presentation() const
{
    // Without a store the defaults remain, which present as not entitled with no actions.
    DedicatedIPPanelInputs in;
    if (store_) {
        in.status = store_->dedicatedIPStatus();
        in.notice = store_->dedicatedIPNotice();
        in.isLoading = store_->isDedicatedIPLoading();
        in.egressMode = store_->selectedEgressMode();
        in.mayUseDedicatedEgress = in.status && in.status->mayUseDedicatedEgress();
        in.hasAcceptedPrivacyDisclosure = store_->hasAcceptedDedicatedIPPrivacyDisclosure();
    }
    in.language = appLanguage::current();
    return dedicatedIPPanelPresentation(in);
}

Task<void> DedicatedIPPanel::refreshStatus()
{
    if (!store_)
        co_return;
    auto refreshing = store_->exits().refreshDedicatedIPStatus();
    co_await refreshing;
}

std::int64_t DedicatedIPPanel::refreshInterval(std::int64_t attempt) const
{
    // A retry time in the delivery is passed on as a suggestion; without a delivery the interval
    // rests on the attempt number and the low-power state.
    std::optional<std::int64_t> suggested;
    if (store_ && store_->dedicatedIPStatus() && store_->dedicatedIPStatus()->delivery)
        suggested = store_->dedicatedIPStatus()->delivery->retryAfterSeconds;
    return dedicatedIPStatusPollInterval(attempt, suggested, *platform::LowPowerMode::system());
}

void DedicatedIPPanel::run(ExitAddressAction action)
{
    if (!store_)
        return;
    switch (action) {
    // Used while an address is being prepared: after the switch the owner is told, so it can move
    // on to the connection. switchToShared makes the same switch without that call.
    case ExitAddressAction::useShared:
        store_->exits().selectEgressMode(DedicatedIPEgressMode::shared);
        // Calling an empty std::function would throw, so the callback is optional.
        if (onSharedConnectionRequested_)
            onSharedConnectionRequested_();
        return;
    case ExitAddressAction::switchToShared:
        store_->exits().selectEgressMode(DedicatedIPEgressMode::shared);
        return;
    case ExitAddressAction::useDedicatedIP:
        store_->exits().selectEgressMode(DedicatedIPEgressMode::dedicated);
        return;
    case ExitAddressAction::acceptDedicatedIPPrivacyAndUse:
        // The acceptance comes before the selection, so this action does not ask for the dedicated
        // mode ahead of it.
        store_->exits().acceptDedicatedIPPrivacyDisclosure();
        store_->exits().selectEgressMode(DedicatedIPEgressMode::dedicated);
        return;
    case ExitAddressAction::claimDedicatedIP: {
        // The region is read at the click and copied into the task, so a later selection does not
        // change what is claimed.
        const VPNRegion region = store_->selectedRegion();
        runDetached(store_, [region](KorvelVPNStore& store) -> Task<void> {
            auto claiming = store.exits().claimDedicatedIP(region);
            co_await claiming;
        });
        return;
    }
    case ExitAddressAction::rotateDedicatedIPCredential:
        // The click does not wait for the outcome; the card follows when the store signals a
        // change.
        runDetached(store_, [](KorvelVPNStore& store) -> Task<void> {
            auto rotating = store.exits().rotateDedicatedIPCredential();
            co_await rotating;
        });
        return;
    case ExitAddressAction::revokeDedicatedIPCredential:
        runDetached(store_, [](KorvelVPNStore& store) -> Task<void> {
            auto revoking = store.exits().revokeDedicatedIPCredential();
            co_await revoking;
        });
        return;
    case ExitAddressAction::recoverDedicatedIPCredential:
        runDetached(store_, [](KorvelVPNStore& store) -> Task<void> {
            auto recovering = store.exits().recoverDedicatedIPCredential();
            co_await recovering;
        });
        return;
    // The dedicated presentation does not offer this action; the case keeps the switch complete.
    case ExitAddressAction::usePrivateIP:
        return;
    }
}

PrivateIPPanel::PrivateIPPanel(KorvelVPNStore& store, bool isVisible, QWidget* parent)
    : ExitAddressPanel(store, isVisible, false, parent)
{
}

ExitAddressPanelPresentation PrivateIPPanel::presentation() const
{
    PrivateIPPanelInputs in;
    if (store_) {
        in.status = store_->privateIPStatus();
        in.notice = store_->privateIPNotice();
        in.isLoading = store_->isPrivateIPLoading();
        in.egressMode = store_->selectedEgressMode();
        // The permission is judged against the wall clock at this moment, so it can lapse without
        // a store change and shows only at the next refresh of the card.
        in.mayUsePrivateEgress = in.status && in.status->mayUsePrivateEgress(Clocks::shared().wallNow());
    }
    in.language = appLanguage::current();
    return privateIPPanelPresentation(in);
}

Task<void> PrivateIPPanel::refreshStatus()
{
    if (!store_)
        co_return;
    auto refreshing = store_->exits().refreshPrivateIPStatus();
    co_await refreshing;
}

// The attempt number is ignored, so the pace does not vary as the loop goes on.
std::int64_t PrivateIPPanel::refreshInterval(std::int64_t) const
{
    // The private address changes rarely: the slowest pace of the dedicated one.
    return dedicatedIPStatusPollInterval(4, std::nullopt, *platform::LowPowerMode::system());
}

void PrivateIPPanel::run(ExitAddressAction action)
{
    if (!store_)
        return;
    // These are the two actions the private presentation can offer, and others are ignored. No
    // callback follows the shared choice, so the person stays on this page.
    if (action == ExitAddressAction::usePrivateIP)
        store_->exits().selectEgressMode(DedicatedIPEgressMode::privateIP);
    else if (action == ExitAddressAction::useShared)
        store_->exits().selectEgressMode(DedicatedIPEgressMode::shared);
}

} // namespace korvel
