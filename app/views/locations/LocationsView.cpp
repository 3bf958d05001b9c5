/*
 * Builds the locations page and keeps it in step with its backend. Typed text, a backend signal, a
 * language change or a pick leads to rebuild(), which takes one set of values from inputs(), lets
 * locations:: name the sections to show, has sectionWidgets() make or refill their widgets, and
 * then lays them out again. scheduleRefresh() folds changes of one event loop turn into a single
 * rebuild, while refreshNow() rebuilds at once. Clicks on cards, chips and stars come back through
 * chooseRegion() and toggleFavorite(), which pass them to the backend. A region switch runs as a
 * task that can outlive the view, so the task checks a shared flag before it touches the view
 * again.
 */
#include "app/views/locations/LocationsView.h"

#include "app/views/locations/ExitAddressPanels.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppTexts.h"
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

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace korvel {

namespace {

using platform::FontWeight;
using platform::TextStyle;

// Width of the content alone. The column carries its padding inside, so its own limit is 860 + 2 *
// 16 = 892.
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
    // QAbstractButton draws nothing itself, so the whole look is made here. The opacity is set
    // first because it applies to what is drawn after it: a disabled or pressed button fades its
    // halo, ring and symbol together.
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
        if (hasFocus()) {
            // The keyboard's ring: the hover's shade alone is too faint to find.
            painter.setPen(QPen(PremiumPalette::brand.qColor(), 2));
            painter.setBrush(Qt::NoBrush);
            // Inset by one on each side because the pen, two wide, is centred on the outline. On a
            // 32-wide button the ring then covers 0 to 2 and 30 to 32, and nothing is clipped at
            // the widget's edge.
            painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
        const int side = 16;
        const QPixmap image =
            platform::SymbolImage::pixmap(symbol_, side, PremiumPalette::ink.qColor(), devicePixelRatioF());
        // The target is in widget units and the source in the picture's own pixels, so a picture
        // rendered for a denser screen still fills the same 16-unit square. The offset follows the
        // button's size: 8 in a 32 button, 6 in the 28 one of the search field.
        painter.drawPixmap(QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side), image,
                           QRectF(image.rect()));
    }

private:
    std::string symbol_;
};

// The search field with a clear button of its own, shown while there is text: named, a Tab stop after the field and
// drawn with the keyboard's ring, which Qt's own clear button is not.
class SearchField : public QLineEdit {
public:
    explicit SearchField(QWidget* parent) : QLineEdit(parent), clear_(new SymbolButton("xmark", this))
    {
        clear_->setObjectName(QStringLiteral("location-search-clear"));
        clear_->setFixedSize(28, 28);
        clear_->hide();
        // Keeps long text from running under the button. The width is read after setFixedSize, so
        // the margin is 28 and not the button's first width of 32.
        setTextMargins(0, 0, clear_->width(), 0);
        // textChanged also comes when code sets or clears the text, so the button's visibility
        // cannot fall behind the field's content.
        connect(this, &QLineEdit::textChanged, clear_,
                [this](const QString& text) { clear_->setVisible(!text.isEmpty()); });
        // The button goes with the text: the keyboard stays in the field.
        connect(clear_, &QAbstractButton::clicked, this, [this] {
            // clear() emits textChanged, which hides the very button that was clicked. Qt moves
            // the focus off a hidden widget, so the field takes the focus afterwards, not before.
            clear();
            setFocus(Qt::OtherFocusReason);
        });
    }

    QAbstractButton* clearButton() const { return clear_; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLineEdit::resizeEvent(event);
        // The button is in no layout, so it is placed by hand at each resize. At the field's
        // minimum height of 34 it sits (34 - 28) / 2 = 3 from the top, the same gap as on the
        // right.
        clear_->move(width() - clear_->width() - 3, (height() - clear_->height()) / 2);
    }

private:
    SymbolButton* clear_;
};

// A thin rule across the column, with room above it.
class Divider : public QWidget {
public:
    // Eight units of room plus one of line: paintEvent fills the single row at y = 8, so the
    // height and that offset must change together.
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(9); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(QRectF(0, 8, width(), 1), PremiumPalette::hairline.qColor());
    }
};

} // namespace

// The bar and the scroll area are built once here; the sections come from rebuild(). It has to be
// the last step, as it uses the title, the search field, the scroll area, the column and its
// layout without a null check.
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
    // Made empty: rebuild() sets the text, so a change of language reaches the title without
    // making the label again.
    title_ = locationTextLabel({}, premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink, bar);
    title_->setWordWrap(false);
    titleRow->addWidget(title_, 1, Qt::AlignVCenter);
    // On the tab close_ stays null, and rebuild() checks for that before it touches the button.
    if (isRegionPicker_) {
        close_ = new SymbolButton("xmark", bar);
        connect(close_, &QAbstractButton::clicked, this, [this] {
            // dismiss may be left out by the caller, and calling an empty std::function throws.
            if (dismiss_)
                dismiss_();
        });
        titleRow->addWidget(close_, 0, Qt::AlignVCenter);
    }
    barLayout->addLayout(titleRow);
    // Held as a SearchField for a moment because search_ is a plain QLineEdit pointer, which knows
    // nothing of clearButton().
    auto* search = new SearchField(bar);
    search_ = search;
    searchClear_ = search->clearButton();
    search_->setObjectName("location-search");
    search_->setFont(premiumFont(TextStyle::body));
    search_->setMinimumHeight(34);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 10px; "
                                          "padding: 4px 10px; color: %3; }")
                               .arg(PremiumPalette::surface.qColor().name(), PremiumPalette::hairline.qColor().name(),
                                    PremiumPalette::ink.qColor().name()));
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Stored at once although the rebuild waits for the next loop turn, so a call of inputs()
        // in between already sees the new text.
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
    // No Tab stop of its own, which would draw nothing: Tab goes from the search to the first card.
    scroll_->setFocusPolicy(Qt::NoFocus);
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

    // The backend is shared and may outlive the view. With the view as receiver, Qt drops the
    // connection when the view is destroyed.
    connect(backend_.get(), &LocationsBackend::changed, this, &LocationsView::scheduleRefresh);
    platform::UserDefaults::standard().observe(preferences::appLanguage.key, this, [this] { scheduleRefresh(); });
    rebuild();
}

// alive_ is shared with switch tasks still running. Turning it false here tells them to leave the
// view alone from the first moment of its destruction.
LocationsView::~LocationsView()
{
    *alive_ = false;
}

// A panel not made yet is null in its QPointer and is skipped by the cast. It misses nothing,
// since it gets isVisible_ when it is made.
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
    // The backend's snapshot comes first and the view's own state is written over it: search text,
    // picker mode, switch state and language. The result is a copy, so decisions taken from one
    // call all rest on the same values.
    LocationsScreenInputs in = backend_->snapshot();
    in.searchText = searchText_;
    in.isRegionPicker = isRegionPicker_;
    in.switchInProgress = switchInProgress_;
    in.switchNotice = switchNotice_;
    in.language = appLanguage::current();
    return in;
}

// regionSelection() decides between three ways: nothing happens, the region is stored at once, or
// a switch task is started. Only the last one goes on below the switch statement.
void LocationsView::chooseRegion(const VPNRegion& region)
{
    const auto selection = locations::regionSelection(inputs(), region);
    switch (selection.kind) {
    case locations::RegionSelection::Kind::ignored:
        return;
    case locations::RegionSelection::Kind::select:
        // Picked without a switch: the region is stored, and a notice left from an earlier switch
        // goes. The dismissal comes last, as the owner may destroy the view in it, and no member
        // is used afterwards.
        backend_->selectRegion(selection.region);
        switchNotice_.reset();
        scheduleRefresh();
        if (selection.dismissesPicker && dismiss_)
            dismiss_();
        return;
    case locations::RegionSelection::Kind::startSwitch:
        break;
    }
    // Set before the task exists, so a second pick is refused until it ends; shown at once, before the switch's
    // first steps run.
    switchInProgress_ = true;
    switchNotice_ = std::string(AppCopy::current().locationSwitching);
    emit switchInProgressChanged(true);
    // Rebuilds directly instead of waiting for the next loop turn, so cards, notice and close
    // button already show the running switch when the task begins.
    refreshNow();
    // Nobody keeps the task: it runs to its end even when the screen goes, and still sets the store's region.
    TaskHandle::start([backend = backend_, view = QPointer<LocationsView>(this), alive = alive_, to = selection.region,
                       from = selection.from, picker = isRegionPicker_](CancellationToken) -> Task<void> {
        // The task works on captured copies of the backend, the regions and the picker mode. Up to
        // the check of alive nothing reads the view, so these steps work the same when the page
        // has gone.
        auto switching = backend->switchRegion(to, from);
        const RegionSwitchResult result = co_await switching;
        const auto outcome = locations::regionSwitchOutcome(result, to, from, picker, appLanguage::current());
        // Takes the region from the outcome and not `to`, since the outcome settles where the
        // store ends up after the switch. It comes before the check of the view, so it also
        // happens when the view no longer exists.
        backend->selectRegion(outcome.regionToSelect);
        // Both tests are needed. The flag turns false as ~LocationsView begins, while the QPointer
        // is cleared only later by the base class's destruction, so a view that is half destroyed
        // is left alone too.
        if (!*alive || !view)
            co_return;
        view->switchNotice_ = outcome.notice;
        if (outcome.dismissesPicker && view->dismiss_)
            view->dismiss_();
        // Last, after the notice and the dismissal.
        if (!*alive || !view)
            co_return;
        // Cleared before the signal, so a listener that asks switchInProgress() gets false. Until
        // this line the view still counts as switching, also during the dismissal above.
        view->switchInProgress_ = false;
        emit view->switchInProgressChanged(false);
        view->scheduleRefresh();
    });
}

void LocationsView::toggleFavorite(const VPNRegion& region)
{
    backend_->toggleFavoriteRegion(region);
    // Asks for a refresh whether or not the backend signals the change. If it does so in the same
    // turn, the two requests become one rebuild.
    scheduleRefresh();
}

void LocationsView::refreshNow()
{
    rebuild();
}

// Only the first request of a loop turn starts a timer. A key press and two backend signals before
// the timer runs give one rebuild, which reads the latest values. The timer belongs to the view,
// so it does not fire once the view is destroyed.
void LocationsView::scheduleRefresh()
{
    if (refreshScheduled_)
        return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Reset before the rebuild and not after it: a change that arrives during the rebuild then
        // schedules another one instead of being lost.
        refreshScheduled_ = false;
        rebuild();
    });
}

// A list of region rows kept across refreshes: a region still listed keeps its row and gets its new values, a
// region that leaves the list loses its row, a new one gets one.
class LocationRegionList : public QWidget {
public:
    using RegionAction = std::function<void(const VPNRegion&)>;

    // Both actions are called on a click without a check, so neither may be empty.
    LocationRegionList(std::string accessibilityPrefix, RegionAction choose, RegionAction toggleFavorite,
                       QWidget* parent)
        : QWidget(parent), prefix_(std::move(accessibilityPrefix)), choose_(std::move(choose)),
          toggleFavorite_(std::move(toggleFavorite)), layout_(new QVBoxLayout(this))
    {
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
    }

    // Rows are matched by region id. A row that is found moves from `old` to `next`; what remains
    // in `old` at the end has left the list and is removed. An empty list of regions therefore
    // drops all rows, which is how rebuild() empties a section that is off the page.
    void setRegions(const std::vector<VPNRegion>& regions, const LocationsScreenInputs& in,
                    const std::optional<VPNRegionCode>& shownSelection)
    {
        std::vector<LocationRegionRow*> old = rows_;
        std::vector<LocationRegionRow*> next;
        const VPNRegion current = locations::currentRegion(in);
        for (std::size_t i = 0; i < regions.size(); ++i) {
            const auto& region = regions[i];
            const bool selected = region.id == current.id;
            const bool enabled = !locations::isRegionSelectionDisabled(in, region);
            const bool favorite = locations::isFavorite(in, region.id);
            const bool last = i + 1 == regions.size();
            auto kept = std::find_if(old.begin(), old.end(),
                                     [&](LocationRegionRow* row) { return row->card()->region().id == region.id; });
            LocationRegionRow* row = nullptr;
            if (kept != old.end()) {
                row = *kept;
                old.erase(kept);
                // Read before setState() overwrites it, as the animation has to start from the
                // look the card had.
                const bool was = row->card()->isSelected();
                row->setState(region, selected, enabled, favorite, last);
                if (was != selected)
                    row->card()->animateSelectionFrom(was);
            } else {
                row = new LocationRegionRow(region, selected, enabled, favorite, prefix_, last, this);
                // A new card has no earlier look, so it starts from whether its region was the
                // selected one at the last refresh. Suppose the selection went from A to B and B's
                // row is only made now: B eases in from unselected. On the first build there is no
                // earlier selection and nothing is animated.
                if (shownSelection)
                    row->card()->animateSelectionFrom(region.id == *shownSelection);
                // The row's region of the moment, not the one it was made for.
                connect(row->card(), &QAbstractButton::clicked, row, [this, row] { choose_(row->card()->region()); });
                connect(row->favoriteToggle(), &QAbstractButton::clicked, row,
                        [this, row] { toggleFavorite_(row->card()->region()); });
            }
            // A new row has index -1 and is always inserted. With A, B, C in the layout and C, A,
            // D wanted, C moves to 0, giving C, A, B; A is already at 1 and stays; D goes in at 2,
            // giving C, A, D, B. B is then taken out below.
            if (layout_->indexOf(row) != int(i)) {
                layout_->removeWidget(row);
                layout_->insertWidget(int(i), row);
            }
            // A child added to a parent that is already on screen stays hidden until it is shown.
            row->show();
            next.push_back(row);
        }
        for (LocationRegionRow* row : old) {
            // Out of the tree at once; deleted later, as a click on it may still be on the stack.
            layout_->removeWidget(row);
            row->hide();
            row->setParent(nullptr);
            row->deleteLater();
        }
        rows_ = std::move(next);
        keepDrawnOrder();
    }

private:
    // Qt puts a new row last in the tree and in the window's Tab chain, so after a search is cleared the rows it
    // kept would come before the ones made again above them. Both follow the list instead, where the list stands in
    // the chain now.
    void keepDrawnOrder()
    {
        // Each raise() puts a row on top of its siblings, so after the loop the order in the tree
        // is the order of the list.
        for (LocationRegionRow* row : rows_)
            row->raise();
        std::set<QWidget*> mine;
        for (LocationRegionRow* row : rows_)
            mine.insert({row->card(), row->favoriteToggle()});
        // Looks for the anchor: the last widget able to take the focus that comes before the first
        // of this list's own widgets. The walk starts at the window and ends there again if it
        // meets none of them. Without an anchor the chain is left as it is.
        QWidget* previous = nullptr;
        for (QWidget* w = window()->nextInFocusChain(); w && w != window() && !mine.contains(w);
             w = w->nextInFocusChain())
            if (w->focusPolicy() != Qt::NoFocus)
                previous = w;
        if (!previous)
            return;
        for (LocationRegionRow* row : rows_)
            for (QWidget* w : {static_cast<QWidget*>(row->card()), static_cast<QWidget*>(row->favoriteToggle())}) {
                // Hooks each widget behind the one before it. For rows A and B the chain becomes
                // anchor, A's card, A's star, B's card, B's star.
                QWidget::setTabOrder(previous, w);
                previous = w;
            }
    }

    std::string prefix_;
    RegionAction choose_;
    RegionAction toggleFavorite_;
    QVBoxLayout* layout_;
    // In the order shown. The rows belong to their Qt parent; this holds plain pointers, which
    // setRegions() replaces as a whole.
    std::vector<LocationRegionRow*> rows_;
};

void LocationsView::rebuild()
{
    // Read once and handed to each step below, so sections, rows and texts of one rebuild cannot
    // disagree.
    const auto in = inputs();
    const AppCopy& copy = AppCopy::forLanguage(in.language);
    title_->setText(platform::qs(copy.locationsTitle));
    search_->setPlaceholderText(platform::qs(locations::searchPrompt(in.language)));
    platform::setAccessibility(search_, "location-search", locations::searchPrompt(in.language));
    platform::setAccessibility(searchClear_, "location-search-clear", copy.clearLocationSearch);
    searchClear_->setToolTip(platform::qs(copy.clearLocationSearch));
    if (close_) {
        platform::setAccessibility(close_, locations::closeButtonIdentifier, locations::closeButtonLabel(in.language));
        // While a switch runs, the picker cannot be closed with its button; the switch's outcome
        // decides whether it goes.
        close_->setEnabled(!switchInProgress_);
    }

    // Set before any section is filled: updateRecentRegions() looks here to learn whether its
    // block is shown, and updateColumnHeight() to learn whether to centre.
    shownSections_ = locations::locationSections(in);
    std::vector<QWidget*> shown;
    for (const auto section : shownSections_)
        for (QWidget* widget : sectionWidgets(section, in))
            shown.push_back(widget);
    // A list that is not shown holds no rows, so nothing of it can be found or focused.
    const auto showsSection = [&](LocationsSection section) {
        return std::find(shownSections_.begin(), shownSections_.end(), section) != shownSections_.end();
    };
    // Makes the block if it does not exist yet, even though it stays off the page. The two lists
    // below are emptied only if they were made before.
    if (!showsSection(LocationsSection::recentRegions))
        updateRecentRegions(in);
    if (favorites_ && !showsSection(LocationsSection::favoriteRegions))
        favorites_->setRegions({}, in, shownSelection_);
    if (all_ && !showsSection(LocationsSection::allLocations))
        all_->setRegions({}, in, shownSelection_);

    // Everything out of the layout and back in page order, nothing hidden on the way: what stays on the page
    // keeps drawing where it was until the layout moves it.
    while (QLayoutItem* item = sectionsLayout_->takeAt(0))
        delete item;
    // Deleting a layout item leaves its widget alive as a child of column_, so the same widgets
    // are placed again here. The stretches of the last rebuild went with the items, so they have
    // to be added anew.
    for (QWidget* widget : shown) {
        sectionsLayout_->addWidget(widget);
        widget->show();
    }
    // Every section widget off the page is hidden explicitly, also one made but never placed, which would
    // otherwise show with the page.
    QWidget* const kept[] = {hero_,
                             switchNoticeRow_,
                             recovery_.data(),
                             recentBlock_,
                             favoritesHeading_,
                             favorites_,
                             allHeading_,
                             all_,
                             noMatch_,
                             divider_,
                             fixedExitHeading_,
                             dedicatedPanel_.data(),
                             privatePanel_.data()};
    // Sections that were never needed are still null and are skipped.
    for (QWidget* widget : kept)
        if (widget && std::find(shown.begin(), shown.end(), widget) == shown.end())
            widget->hide();
    // Takes the spare height below the sections, which would otherwise be spread among them when
    // the column is taller than its content.
    sectionsLayout_->addStretch(1);
    // Updated only after the lists have used the old value. Set earlier, it would make a new row
    // start from the current selection, with no change left to ease in.
    shownSelection_ = locations::currentRegion(in).id;
    updateColumnHeight();
    // The list changes under the search field, where the focus is: a reader hears how many are left.
    if (searchText_ != announcedSearch_) {
        // Remembered so that a rebuild for another reason, such as a backend change, does not
        // speak the same result again. An emptied field is remembered as well but not spoken, so
        // typing the same word once more is announced anew.
        announcedSearch_ = searchText_;
        if (!searchText_.empty()) {
            const std::size_t found = locations::filteredRegions(in).size();
            platform::announce(
                this, platform::qs(found == 0 ? std::string(copy.noMatchingLocations)
                                              : AppTexts::filled(copy.locationSearchResults, std::to_string(found))));
        }
    }
}

// Makes the widgets of a section on first use, gives them the values of `in` and returns them in
// page order. It does not place or show them; rebuild() does. An empty result means the section
// adds nothing to the page.
std::vector<QWidget*> LocationsView::sectionWidgets(LocationsSection section, const LocationsScreenInputs& in)
{
    const AppCopy& copy = AppCopy::forLanguage(in.language);
    using S = LocationsSection;
    switch (section) {
    case S::heroPanel: {
        const auto summary =
            locations::availabilitySummary(in.regions, in.restrictedNetworkClaimsAvailable, in.language);
        if (!hero_)
            hero_ = new LocationHeroPanel(std::string(copy.locationsTitle), locations::currentRegion(in), summary, true,
                                          column_);
        else
            hero_->setContent(std::string(copy.locationsTitle), locations::currentRegion(in), summary);
        return {hero_};
    }
    // Both names lead to the same panel. They differ only in where the page puts it, so it keeps
    // its state when it moves.
    case S::leadingDedicatedIPPanel:
    case S::trailingDedicatedIPPanel:
        if (QWidget* panel = dedicatedIPPanel())
            return {panel};
        return {};
    case S::switchNotice:
        updateSwitchNotice(in);
        return {switchNoticeRow_};
    case S::catalogRecovery:
        return {recoveryPanel(in)};
    case S::recentRegions:
        updateRecentRegions(in);
        return {recentBlock_};
    case S::favoriteRegions:
        // Heading and list are made together, so a check of the list covers both. The same holds
        // for the full list and for the divider with its heading.
        if (!favorites_) {
            favoritesHeading_ = heading(false);
            favorites_ = regionList(locations::favoritesAccessibilityPrefix);
        }
        favoritesHeading_->setText(platform::qs(locations::favoritesHeading(in.language)));
        favorites_->setRegions(locations::favoriteRegions(in), in, shownSelection_);
        return {favoritesHeading_, favorites_};
    case S::allLocations: {
        if (!all_) {
            allHeading_ = heading(false);
            all_ = regionList(locations::allLocationsAccessibilityPrefix);
        }
        allHeading_->setText(platform::qs(locations::allLocationsHeading(in.language)));
        const auto regions = locations::filteredRegions(in);
        // Called also when the search finds nothing, as that removes the old rows. The list is
        // then not returned, so rebuild() hides it and the no-match block stands under the same
        // heading.
        all_->setRegions(regions, in, shownSelection_);
        if (!regions.empty())
            return {allHeading_, all_};
        if (!noMatch_) {
            noMatch_ = new QWidget(column_);
            auto* layout = new QVBoxLayout(noMatch_);
            layout->setContentsMargins(0, 24, 0, 24);
            layout->setSpacing(10);
            auto* symbol = new QLabel(noMatch_);
            symbol->setPixmap(platform::SymbolImage::pixmap("magnifyingglass", 36, PremiumPalette::inkMuted.qColor(),
                                                            devicePixelRatioF()));
            symbol->setAlignment(Qt::AlignCenter);
            noMatchTitle_ = locationTextLabel({}, premiumFont(TextStyle::title3, FontWeight::semibold),
                                              PremiumPalette::ink, noMatch_);
            noMatchTitle_->setAlignment(Qt::AlignCenter);
            layout->addWidget(symbol);
            layout->addWidget(noMatchTitle_);
        }
        noMatchTitle_->setText(platform::qs(locations::noMatchTitle(in.language)));
        platform::setAccessibility(noMatch_, "location-no-match", locations::noMatchTitle(in.language));
        return {allHeading_, noMatch_};
    }
    case S::fixedExit: {
        if (!divider_) {
            divider_ = new Divider(column_);
            fixedExitHeading_ = heading(true);
        }
        fixedExitHeading_->setText(platform::qs(locations::fixedExitHeading(in.language)));
        // The panel may be missing; the divider and the heading are shown even then.
        std::vector<QWidget*> widgets{divider_, fixedExitHeading_};
        if (QWidget* panel = privateIPPanel())
            widgets.push_back(panel);
        return widgets;
    }
    }
    // Each case returns, so only a value that none of them names gets here.
    return {};
}

void LocationsView::updateSwitchNotice(const LocationsScreenInputs& in)
{
    if (!switchNoticeRow_) {
        switchNoticeRow_ = new QWidget(column_);
        auto* layout = new QHBoxLayout(switchNoticeRow_);
        layout->setContentsMargins(4, 0, 4, 0);
        layout->setSpacing(10);
        auto* progress = new platform::ProgressIndicator(14, switchNoticeRow_);
        progress->setColor(PremiumPalette::inkMuted.qColor());
        switchProgress_ = progress;
        layout->addWidget(switchProgress_, 0, Qt::AlignVCenter);
        switchSymbol_ = new QLabel(switchNoticeRow_);
        switchSymbol_->setPixmap(platform::SymbolImage::pixmap("exclamationmark.circle.fill", 16,
                                                               PremiumPalette::danger.qColor(), devicePixelRatioF()));
        layout->addWidget(switchSymbol_, 0, Qt::AlignVCenter);
        switchText_ = locationTextLabel({}, premiumFont(TextStyle::footnote, FontWeight::medium),
                                        PremiumPalette::inkMuted, switchNoticeRow_);
        layout->addWidget(switchText_, 1);
    }
    // Empty, the row still keeps its height: one line of the notice.
    switchNoticeRow_->setMinimumHeight(std::max(14, switchText_->fontMetrics().lineSpacing()));
    const auto notice = locations::switchNoticePresentation(in.switchNotice, in.switchInProgress);
    // The row itself is not hidden here. Its parts are, and the accessible text is emptied too, so
    // a screen reader finds no notice from before.
    if (!notice) {
        switchProgress_->setVisible(false);
        switchSymbol_->setVisible(false);
        switchText_->clear();
        platform::setAccessibility(switchNoticeRow_, "location-switch-notice", std::string());
        return;
    }
    // Exactly one of the two is visible: the indicator while there is progress to show, else the
    // warning symbol.
    switchProgress_->setVisible(notice->showsProgress);
    switchSymbol_->setVisible(!notice->showsProgress);
    switchText_->setText(platform::qs(notice->text));
    QPalette palette = switchText_->palette();
    palette.setColor(QPalette::WindowText, notice->textColor.qColor());
    switchText_->setPalette(palette);
    platform::setAccessibility(switchNoticeRow_, "location-switch-notice", notice->text);
}

// Must run after shownSections_ is set. When the section is off the page the loop gets an empty
// list, and the chips are replaced by none.
void LocationsView::updateRecentRegions(const LocationsScreenInputs& in)
{
    if (!recentBlock_) {
        recentBlock_ = new QWidget(column_);
        auto* layout = new QVBoxLayout(recentBlock_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        recentHeading_ = heading(false);
        // heading() makes its labels children of the column. This one has to belong to the block,
        // so that it is hidden and moved with it.
        recentHeading_->setParent(recentBlock_);
        layout->addWidget(recentHeading_);
        recentChips_ = new RecentRegionChips(recentBlock_);
        layout->addWidget(recentChips_);
    }
    recentHeading_->setText(platform::qs(locations::recentRegionsHeading(in.language)));
    const bool shown = std::find(shownSections_.begin(), shownSections_.end(), LocationsSection::recentRegions) !=
                       shownSections_.end();
    std::vector<RecentRegionChip*> next;
    // A hidden list holds no chips, so nothing of it can be found or focused.
    for (const auto& region : shown ? locations::recentRegions(in) : std::vector<VPNRegion>{}) {
        const auto look = locations::recentRegionChipPresentation(in, region);
        const auto& chips = recentChips_->chips();
        auto kept = std::find_if(chips.begin(), chips.end(),
                                 [&](RecentRegionChip* chip) { return chip->region().id == region.id; });
        RecentRegionChip* chip = kept != chips.end() ? *kept : nullptr;
        if (chip) {
            chip->setRegion(region, look.isSelected);
        } else {
            chip = new RecentRegionChip(region, look.isSelected, recentChips_);
            // Asks the chip for its region at the moment of the click, since a kept chip is given
            // new values by setRegion().
            connect(chip, &QAbstractButton::clicked, this, [this, chip] { chooseRegion(chip->region()); });
        }
        chip->setEnabled(look.isEnabled);
        platform::setAccessibility(chip, look.accessibilityIdentifier, look.accessibilityLabel);
        next.push_back(chip);
    }
    // Gets the complete row in its new order, kept and new chips together, not just the changes.
    recentChips_->setChips(std::move(next));
}

QWidget* LocationsView::recoveryPanel(const LocationsScreenInputs& in)
{
    // The panel has no setters: it is made anew only when what it shows changes.
    const bool refreshing = backend_->isRegionCatalogRefreshing();
    // Joins all that the panel shows into one string: state kind 2, loading, not refreshing and a
    // language whose raw value is "en" give "2L-en". A further value passed to the panel has to go
    // in here too, or a change of it would leave the old panel standing.
    const std::string key = std::to_string(int(in.regionCatalogState.kind())) + (in.isLoading ? "L" : "-") +
                            (refreshing ? "R" : "-") + std::string(rawValue(in.language));
    if (recovery_ && key == recoveryKey_)
        return recovery_;
    if (recovery_) {
        recovery_->hide();
        recovery_->setParent(nullptr);
        recovery_->deleteLater();
    }
    recoveryKey_ = key;
    recovery_ = new LocationCatalogRecoveryPanel(
        in.regionCatalogState, in.isLoading, refreshing, false, [this] { reloadCatalogue(); }, column_);
    return recovery_;
}

// Connects a list's clicks to this view. The list is a child of the column but in no layout until
// rebuild() places it.
LocationRegionList* LocationsView::regionList(const char* accessibilityPrefix)
{
    return new LocationRegionList(
        accessibilityPrefix, [this](const VPNRegion& r) { chooseRegion(r); },
        [this](const VPNRegion& r) { toggleFavorite(r); }, column_);
}

// Returned without text; the caller sets it on each refresh, so the heading follows the language.
QLabel* LocationsView::heading(bool large)
{
    auto* label = large ? locationTextLabel({}, premiumFont(TextStyle::title3, FontWeight::semibold),
                                            PremiumPalette::ink, column_)
                        : locationTextLabel({}, premiumFont(TextStyle::subheadline, FontWeight::semibold),
                                            PremiumPalette::inkMuted, column_);
    platform::setAccessibilityHeader(label);
    return label;
}

QWidget* LocationsView::dedicatedIPPanel()
{
    // Made the first time a section asks for it, with the visibility of that moment; later changes
    // come through setVisibleOnScreen(). The QPointer turns null if the panel is destroyed
    // elsewhere, and the next refresh then asks the backend for another.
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
    // Holds the backend and not the view, so it can finish after the page has gone. Which of the
    // two actions is needed is asked when the task runs. Nothing is refreshed from here: the page
    // follows when the backend signals a change.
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
    // The column's minimum height depends on the viewport, so it is set again on a resize without
    // a full rebuild.
    updateColumnHeight();
}

void LocationsView::updateColumnHeight()
{
    const int viewport = scroll_->viewport()->height();
    column_->setMinimumHeight(int(locations::minimumColumnHeight(viewport)));
    // The recovery content sits in the middle of the viewport; the lists start at the top.
    const bool centred = std::find(shownSections_.begin(), shownSections_.end(), LocationsSection::catalogRecovery) !=
                         shownSections_.end();
    // The cast relies on the constructor, which gives the column's parent a QHBoxLayout.
    auto* centring = static_cast<QHBoxLayout*>(column_->parentWidget()->layout());
    centring->setAlignment(column_, centred ? Qt::AlignVCenter : Qt::AlignTop);
    // Runs on resizes as well, so the test of the first item keeps a second stretch from being
    // added. This stretch and the one rebuild() puts at the end have the same factor and share the
    // spare height: of 200 spare, about 100 go above and 100 below.
    if (centred) {
        // Stretch goes first so the column's content is centred, not pushed up.
        if (auto* first = sectionsLayout_->itemAt(0); first && !first->spacerItem())
            sectionsLayout_->insertStretch(0, 1);
    }
}

} // namespace korvel
