#include "app/views/locations/LocationsView.h"

#include "app/views/locations/ExitAddressPanels.h"

#include "app/copy/AppCopy.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPageBackdrop.h"
#include "app/style/PremiumPalette.h"
#include "app/views/locations/LocationCard.h"
#include "app/views/locations/LocationComponents.h"
#include "app/views/locations/LocationsBackend.h"
#include "app/views/locations/RecentAndFavoriteRegions.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/SymbolImage.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace korvel {

namespace {

using platform::FontWeight;
using platform::TextStyle;

constexpr int columnMaximumWidth = 860;
constexpr int standardPadding = 16;

// A borderless button that shows one symbol.
class SymbolButton : public QAbstractButton {
public:
    SymbolButton(std::string symbol, QWidget* parent) : QAbstractButton(parent), symbol_(std::move(symbol))
    {
        setFixedSize(32, 32);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (!isEnabled())
            painter.setOpacity(0.4);
        else if (isDown())
            painter.setOpacity(0.7);
        if (hasFocus() || underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(PremiumPalette::hairline.withOpacity(0.5).qColor());
            painter.drawEllipse(QRectF(rect()));
        }
        const int side = 16;
        const QPixmap image =
            platform::SymbolImage::pixmap(symbol_, side, PremiumPalette::ink.qColor(), devicePixelRatioF());
        painter.drawPixmap(QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side), image,
                           QRectF(image.rect()));
    }

private:
    std::string symbol_;
};

// A thin rule across the column, with room above it.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(9); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(QRectF(0, 8, width(), 1), PremiumPalette::hairline.qColor());
    }
};

} // namespace

LocationsView::LocationsView(std::shared_ptr<LocationsBackend> backend, bool isVisible, bool isRegionPicker,
                             std::function<void()> onConnectionRequested, std::function<void()> dismiss,
                             QWidget* parent)
    : QWidget(parent), backend_(std::move(backend)), isVisible_(isVisible), isRegionPicker_(isRegionPicker),
      onConnectionRequested_(std::move(onConnectionRequested)), dismiss_(std::move(dismiss))
{
    setObjectName("locations-view");
    premiumPageBackground(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The navigation bar: title, search field and, in the picker, the close button.
    auto* bar = new QWidget(this);
    auto* barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(standardPadding, 12, standardPadding, 8);
    barLayout->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    title_ = locationTextLabel({}, premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink, bar);
    title_->setWordWrap(false);
    titleRow->addWidget(title_, 1, Qt::AlignVCenter);
    if (isRegionPicker_) {
        close_ = new SymbolButton("xmark", bar);
        connect(close_, &QAbstractButton::clicked, this, [this] {
            if (dismiss_)
                dismiss_();
        });
        titleRow->addWidget(close_, 0, Qt::AlignVCenter);
    }
    barLayout->addLayout(titleRow);
    search_ = new QLineEdit(bar);
    search_->setObjectName("location-search");
    search_->setClearButtonEnabled(true);
    search_->setFont(premiumFont(TextStyle::body));
    search_->setMinimumHeight(34);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 10px; "
                                          "padding: 4px 10px; color: %3; }")
                               .arg(PremiumPalette::surface.qColor().name(), PremiumPalette::hairline.qColor().name(),
                                    PremiumPalette::ink.qColor().name()));
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        searchText_ = platform::utf8(text);
        scheduleRefresh();
    });
    barLayout->addWidget(search_);
    outer->addWidget(bar);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* centring = new QHBoxLayout(page);
    centring->setContentsMargins(0, 0, 0, 0);
    column_ = new QWidget(page);
    column_->setMaximumWidth(columnMaximumWidth + 2 * standardPadding);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sectionsLayout_ = new QVBoxLayout(column_);
    sectionsLayout_->setContentsMargins(standardPadding, standardPadding, standardPadding, standardPadding);
    sectionsLayout_->setSpacing(18);
    centring->addWidget(column_, 1, Qt::AlignTop);
    scroll_->setWidget(page);
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_, 1);

    connect(backend_.get(), &LocationsBackend::changed, this, &LocationsView::scheduleRefresh);
    auto& defaults = platform::UserDefaults::standard();
    for (const char* key :
         {preferences::recentConnectedRegions.key, preferences::favoriteRegions.key, preferences::appLanguage.key})
        defaults.observe(key, this, [this] { scheduleRefresh(); });
    rebuild();
}

LocationsView::~LocationsView()
{
    *alive_ = false;
}

void LocationsView::setVisibleOnScreen(bool isVisible)
{
    if (isVisible_ == isVisible)
        return;
    isVisible_ = isVisible;
    // The panels start or stop their refresh with the screen and keep what they show.
    for (QWidget* panel : {dedicatedPanel_.data(), privatePanel_.data()})
        if (auto* exitPanel = qobject_cast<ExitAddressPanel*>(panel))
            exitPanel->setVisibleOnScreen(isVisible);
    scheduleRefresh();
}

LocationsScreenInputs LocationsView::inputs() const
{
    LocationsScreenInputs in = backend_->snapshot();
    const auto& defaults = platform::UserDefaults::standard();
    in.recentConnectedRegions = storedRecentConnectedRegions(defaults);
    in.favoriteRegionsStorage = storedFavoriteRegions(defaults);
    in.searchText = searchText_;
    in.isRegionPicker = isRegionPicker_;
    in.switchInProgress = switchInProgress_;
    in.switchNotice = switchNotice_;
    in.language = appLanguage::current();
    return in;
}

void LocationsView::chooseRegion(const VPNRegion& region)
{
    const auto selection = locations::regionSelection(inputs(), region);
    switch (selection.kind) {
    case locations::RegionSelection::Kind::ignored:
        return;
    case locations::RegionSelection::Kind::select:
        backend_->selectRegion(selection.region);
        switchNotice_.reset();
        scheduleRefresh();
        if (selection.dismissesPicker && dismiss_)
            dismiss_();
        return;
    case locations::RegionSelection::Kind::startSwitch:
        break;
    }
    // Set before the task exists, so a second pick is refused until it ends.
    switchInProgress_ = true;
    switchNotice_ = std::string(AppCopy::current().locationSwitching);
    emit switchInProgressChanged(true);
    scheduleRefresh();
    // Nobody keeps the task: it runs to its end even when the screen goes, and still sets the store's region.
    TaskHandle::start([backend = backend_, view = QPointer<LocationsView>(this), alive = alive_, to = selection.region,
                       from = selection.from, picker = isRegionPicker_](CancellationToken) -> Task<void> {
        auto switching = backend->switchRegion(to, from);
        const RegionSwitchResult result = co_await switching;
        const auto outcome = locations::regionSwitchOutcome(result, to, from, picker, appLanguage::current());
        backend->selectRegion(outcome.regionToSelect);
        if (!*alive || !view)
            co_return;
        view->switchNotice_ = outcome.notice;
        if (outcome.dismissesPicker && view->dismiss_)
            view->dismiss_();
        // Last, after the notice and the dismissal.
        if (!*alive || !view)
            co_return;
        view->switchInProgress_ = false;
        emit view->switchInProgressChanged(false);
        view->scheduleRefresh();
    });
}

void LocationsView::toggleFavorite(const VPNRegion& region)
{
    toggleStoredFavoriteRegion(platform::UserDefaults::standard(), rawValue(region.id));
    scheduleRefresh();
}

void LocationsView::refreshNow()
{
    rebuild();
}

void LocationsView::scheduleRefresh()
{
    if (refreshScheduled_)
        return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshScheduled_ = false;
        rebuild();
    });
}

void LocationsView::rebuild()
{
    const auto in = inputs();
    const AppCopy& copy = AppCopy::forLanguage(in.language);
    title_->setText(platform::qs(copy.locationsTitle));
    search_->setPlaceholderText(platform::qs(locations::searchPrompt(in.language)));
    platform::setAccessibility(search_, "location-search", locations::searchPrompt(in.language));
    if (close_) {
        platform::setAccessibility(close_, locations::closeButtonIdentifier, locations::closeButtonLabel(in.language));
        close_->setEnabled(!switchInProgress_);
    }

    // The exit-address panels keep their state (and their refresh, which hiding would restart): take them out
    // of the layout without hiding them before the other sections go.
    for (QWidget* panel : {dedicatedPanel_.data(), privatePanel_.data()}) {
        if (panel)
            sectionsLayout_->removeWidget(panel);
    }
    while (QLayoutItem* item = sectionsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the tree at once; deleted later, as a click on it may still be on the stack.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }

    shownSections_ = locations::locationSections(in);
    for (const auto section : shownSections_)
        addSection(section, in);
    for (QWidget* panel : {dedicatedPanel_.data(), privatePanel_.data()}) {
        if (panel && sectionsLayout_->indexOf(panel) < 0)
            panel->hide();
    }
    sectionsLayout_->addStretch(1);
    shownSelection_ = locations::currentRegion(in).id;
    updateColumnHeight();
}

void LocationsView::addSection(LocationsSection section, const LocationsScreenInputs& in)
{
    const AppCopy& copy = AppCopy::forLanguage(in.language);
    using S = LocationsSection;
    switch (section) {
    case S::heroPanel: {
        const auto summary =
            locations::availabilitySummary(in.regions, in.restrictedNetworkClaimsAvailable, in.language);
        sectionsLayout_->addWidget(new LocationHeroPanel(std::string(copy.locationsTitle), locations::currentRegion(in),
                                                         summary, true, column_));
        return;
    }
    case S::leadingDedicatedIPPanel:
    case S::trailingDedicatedIPPanel:
        if (QWidget* panel = dedicatedIPPanel()) {
            sectionsLayout_->addWidget(panel);
            panel->show();
        }
        return;
    case S::switchNotice: {
        const auto notice = locations::switchNoticePresentation(in.switchNotice, in.switchInProgress);
        auto* row = new QWidget(column_);
        row->setObjectName("location-switch-notice");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(4, 0, 4, 0);
        layout->setSpacing(10);
        if (notice->showsProgress) {
            auto* progress = new platform::ProgressIndicator(14, row);
            progress->setColor(PremiumPalette::inkMuted.qColor());
            layout->addWidget(progress, 0, Qt::AlignVCenter);
        } else {
            auto* symbol = new QLabel(row);
            symbol->setPixmap(platform::SymbolImage::pixmap("exclamationmark.circle.fill", 16,
                                                            PremiumPalette::danger.qColor(), devicePixelRatioF()));
            layout->addWidget(symbol, 0, Qt::AlignVCenter);
        }
        layout->addWidget(locationTextLabel(notice->text, premiumFont(TextStyle::footnote, FontWeight::medium),
                                            notice->textColor, row),
                          1);
        platform::setAccessibility(row, "location-switch-notice", notice->text);
        sectionsLayout_->addWidget(row);
        return;
    }
    case S::catalogRecovery:
        sectionsLayout_->addWidget(new LocationCatalogRecoveryPanel(
            in.regionCatalogState, in.isLoading, backend_->isRegionCatalogRefreshing(), false,
            [this] { reloadCatalogue(); }, column_));
        return;
    case S::recentRegions: {
        auto* block = new QWidget(column_);
        auto* layout = new QVBoxLayout(block);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        layout->addWidget(heading(locations::recentRegionsHeading(in.language), false));
        auto* chips = new RecentRegionChips(block);
        for (const auto& region : locations::recentRegions(in)) {
            const auto look = locations::recentRegionChipPresentation(in, region);
            auto* chip = new RecentRegionChip(region, look.isSelected, chips);
            chip->setEnabled(look.isEnabled);
            platform::setAccessibility(chip, look.accessibilityIdentifier, look.accessibilityLabel);
            connect(chip, &QAbstractButton::clicked, this, [this, region] { chooseRegion(region); });
            chips->addChip(chip);
        }
        layout->addWidget(chips);
        sectionsLayout_->addWidget(block);
        return;
    }
    case S::favoriteRegions:
        sectionsLayout_->addWidget(heading(locations::favoritesHeading(in.language), false));
        addRegionList(locations::favoriteRegions(in), locations::favoritesAccessibilityPrefix, in);
        return;
    case S::allLocations: {
        sectionsLayout_->addWidget(heading(locations::allLocationsHeading(in.language), false));
        const auto regions = locations::filteredRegions(in);
        if (!regions.empty()) {
            addRegionList(regions, locations::allLocationsAccessibilityPrefix, in);
            return;
        }
        auto* empty = new QWidget(column_);
        auto* layout = new QVBoxLayout(empty);
        layout->setContentsMargins(0, 24, 0, 24);
        layout->setSpacing(10);
        auto* symbol = new QLabel(empty);
        symbol->setPixmap(platform::SymbolImage::pixmap("magnifyingglass", 36, PremiumPalette::inkMuted.qColor(),
                                                        devicePixelRatioF()));
        symbol->setAlignment(Qt::AlignCenter);
        auto* title =
            locationTextLabel(locations::noMatchTitle(in.language),
                              premiumFont(TextStyle::title3, FontWeight::semibold), PremiumPalette::ink, empty);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(symbol);
        layout->addWidget(title);
        platform::setAccessibility(empty, "location-no-match", locations::noMatchTitle(in.language));
        sectionsLayout_->addWidget(empty);
        return;
    }
    case S::fixedExit:
        sectionsLayout_->addWidget(new Divider(column_));
        sectionsLayout_->addWidget(heading(locations::fixedExitHeading(in.language), true));
        if (QWidget* panel = privateIPPanel()) {
            sectionsLayout_->addWidget(panel);
            panel->show();
        }
        return;
    }
}

void LocationsView::addRegionList(const std::vector<VPNRegion>& regions, const char* prefix,
                                  const LocationsScreenInputs& in)
{
    auto* list = new QWidget(column_);
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const VPNRegion current = locations::currentRegion(in);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const auto& region = regions[i];
        auto* row =
            new LocationRegionRow(region, region.id == current.id, !locations::isRegionSelectionDisabled(in, region),
                                  locations::isFavorite(in, region.id), prefix, i + 1 == regions.size(), list);
        if (shownSelection_)
            row->card()->animateSelectionFrom(region.id == *shownSelection_);
        connect(row->card(), &QAbstractButton::clicked, this, [this, region] { chooseRegion(region); });
        connect(row->favoriteToggle(), &QAbstractButton::clicked, this, [this, region] { toggleFavorite(region); });
        layout->addWidget(row);
    }
    sectionsLayout_->addWidget(list);
}

QWidget* LocationsView::heading(std::string_view text, bool large)
{
    auto* label = large ? locationTextLabel(text, premiumFont(TextStyle::title3, FontWeight::semibold),
                                            PremiumPalette::ink, column_)
                        : locationTextLabel(text, premiumFont(TextStyle::subheadline, FontWeight::semibold),
                                            PremiumPalette::inkMuted, column_);
    platform::setAccessibilityHeader(label);
    return label;
}

QWidget* LocationsView::dedicatedIPPanel()
{
    if (!dedicatedPanel_) {
        dedicatedPanel_ = backend_->makeDedicatedIPPanel(isVisible_, onConnectionRequested_, column_);
    }
    return dedicatedPanel_;
}

QWidget* LocationsView::privateIPPanel()
{
    if (!privatePanel_)
        privatePanel_ = backend_->makePrivateIPPanel(isVisible_, column_);
    return privatePanel_;
}

void LocationsView::reloadCatalogue()
{
    TaskHandle::start([backend = backend_](CancellationToken) -> Task<void> {
        if (locations::catalogRecoveryAction(backend->needsRegionCatalogRecovery()) ==
            locations::CatalogRecoveryAction::refreshRegionCatalog) {
            auto refreshing = backend->refreshRegionCatalog();
            co_await refreshing;
        } else {
            auto starting = backend->bootstrap();
            co_await starting;
        }
    });
}

void LocationsView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateColumnHeight();
}

void LocationsView::updateColumnHeight()
{
    const int viewport = scroll_->viewport()->height();
    column_->setMinimumHeight(int(locations::minimumColumnHeight(viewport)));
    // The recovery content sits in the middle of the viewport; the lists start at the top.
    const bool centred = std::find(shownSections_.begin(), shownSections_.end(), LocationsSection::catalogRecovery) !=
                         shownSections_.end();
    auto* centring = static_cast<QHBoxLayout*>(column_->parentWidget()->layout());
    centring->setAlignment(column_, centred ? Qt::AlignVCenter : Qt::AlignTop);
    if (centred) {
        // Stretch goes first so the column's content is centred, not pushed up.
        if (auto* first = sectionsLayout_->itemAt(0); first && !first->spacerItem())
            sectionsLayout_->insertStretch(0, 1);
    }
}

} // namespace korvel
