/*
 * Drives the locations screen, both as a page and as a picker, against a fake backend, and checks
 * what a user sees, hears and can press. A test sets the backend's state, builds the view over it,
 * clicks or types at widgets found by object name, then reads the widgets and the backend. A
 * region switch stays pending until the test resolves the backend's switchAnswer, so the time in
 * between can be examined. Checks before drainEventLoop cover what happens within the click
 * itself, and those after it cover queued work. A later change to the state reaches the view
 * through the backend's changed signal, a refreshNow call or the next click.
 */
#include "app/copy/AppCopy.h"
#include "app/style/PremiumButton.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/locations/LocationCard.h"
#include "app/views/locations/LocationComponents.h"
#include "app/views/locations/LocationsView.h"
#include "app/views/locations/RecentAndFavoriteRegions.h"
#include "platform/testing/ManualClocks.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/Sheet.h"
#include "tests/app/views/dashboard/DashboardTestSupport.h"
#include "tests/app/views/locations/FakeLocationsBackend.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel {
namespace {

using testing::FakeLocationsBackend;
using testing::regionNode;
using testing::sevenRegions;
using C = VPNRegionCode;

// The view and the test share one backend, so a test can change the state under a living view.
// Views are locals of the test bodies and go before the fixture that their callbacks point into.
class LocationsViewTest : public AppViewTest {
protected:
    // Runs again for each picture in the screenshot test, so it has to build a whole new backend
    // and not add to the old one.
    void SetUp() override
    {
        AppViewTest::SetUp();
        backend = std::make_shared<FakeLocationsBackend>();
        // The tests count on Tokyo being the front region: they make front() the active one and
        // then look for the card "location-region-tokyo" and the id C::tokyo.
        backend->state.regions = sevenRegions();
        backend->state.regionCatalogState = RegionCatalogState::available;
        backend->state.selectedRegion = backend->state.regions.front();
    }

    // The flag picks both the kind of screen and its size. The page gets 560 by 720, which a test
    // may change afterwards.
    std::unique_ptr<LocationsView> makeView(bool picker)
    {
        // Both callbacks capture the fixture and only count, so a test sees that the screen asked
        // to connect or to be closed, while the view itself stays alive.
        auto view = std::make_unique<LocationsView>(
            backend, true, picker, [this] { ++connectionRequests; }, [this] { ++dismissals; });
        view->resize(picker ? LocationsView::regionPickerSize : QSize(560, 720));
        return view;
    }

    // Searches the whole tree below root and gives null when no widget has both the name and the
    // type. One region can have several widgets, told apart by prefix: "location-region-tokyo" in
    // the list, "favorite-location-region-tokyo" among the favourites and "recent-region-tokyo" as
    // a chip.
    template <class T> T* find(QWidget& root, const std::string& name)
    {
        return root.findChild<T*>(QString::fromStdString(name));
    }

    // Shared with the view, so the backend and its pending answer live on when a test destroys the
    // view first.
    std::shared_ptr<FakeLocationsBackend> backend;
    // SetUp does not put the counters back to zero: a test that calls it again, or makes several
    // views, keeps adding to the same totals.
    int dismissals = 0;
    int connectionRequests = 0;
};

TEST_F(LocationsViewTest, ASwitchFromThePickerLocksItAndClosesItWhenSwitched)
{
    backend->state.connectionState = ConnectionState::connected();
    // Being connected with Tokyo active is what turns the pick of another region into a switch.
    // The same click while disconnected only changes the selection.
    backend->state.activeRegion = backend->state.regions.front();
    auto view = makeView(true);
    // Keeps each value the signal sends, in order, so the comparison with {true, false} below also
    // fails on a repeated lock or unlock.
    std::vector<bool> locks;
    QObject::connect(view.get(), &LocationsView::switchInProgressChanged, [&](bool on) { locks.push_back(on); });
    auto* london = find<LocationCard>(*view, "location-region-london");
    ASSERT_NE(london, nullptr);
    london->click();
    // Read before the loop runs: the flag, the notice and the call to the backend all come from
    // within the click.
    EXPECT_TRUE(view->switchInProgress());
    EXPECT_EQ(view->switchNotice(), std::string(AppCopy::current().locationSwitching));
    ASSERT_EQ(backend->switches.size(), 1u);
    // Each recorded switch is a pair of the region asked for and the region left, here London and
    // Tokyo.
    EXPECT_EQ(backend->switches[0].first.id, C::london);
    EXPECT_EQ(backend->switches[0].second.id, C::tokyo);
    drainEventLoop();
    EXPECT_FALSE(view->closeButton()->isEnabled());
    EXPECT_FALSE(find<LocationCard>(*view, "location-region-tokyo")->isEnabled());
    // A second pick while switching is refused.
    find<LocationCard>(*view, "location-region-los-angeles")->click();
    // click() on a disabled button does nothing, so the locked Los Angeles card adds no second
    // entry.
    EXPECT_EQ(backend->switches.size(), 1u);

    // The answer takes effect once the loop has run. Only then is London stored as the selected
    // region, the lock lifted and the closing asked for, once.
    backend->switchAnswer.resolve(RegionSwitchResult::switched);
    drainEventLoop();
    EXPECT_FALSE(view->switchInProgress());
    EXPECT_FALSE(view->switchNotice());
    EXPECT_EQ(backend->state.selectedRegion.id, C::london);
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(locks, (std::vector{true, false}));
    EXPECT_TRUE(view->closeButton()->isEnabled());
}

// A pick answers at once: before anything else runs, the notice shows and the cards are locked; and the list
// keeps its place while the switch begins, runs and ends, on the page and in the picker.
TEST_F(LocationsViewTest, ASwitchAnswersTheClickAtOnceAndTheListStaysInPlace)
{
    // Each pass needs its own backend: the first pass uses up the switch answer and leaves London
    // selected.
    for (const bool picker : {false, true}) {
        SCOPED_TRACE(picker);
        backend = std::make_shared<FakeLocationsBackend>();
        backend->state.regions = sevenRegions();
        backend->state.regionCatalogState = RegionCatalogState::available;
        backend->state.selectedRegion = backend->state.regions.front();
        backend->state.connectionState = ConnectionState::connected();
        backend->state.activeRegion = backend->state.regions.front();
        auto view = makeView(picker);
        view->show();
        drainEventLoop();
        // Gives a card's top edge in the view's coordinates. It activates each layout between the
        // card and the view first, so a pending change of geometry counts even though the loop has
        // not run. A missing card gives -1 and a failed check rather than a crash.
        const auto top = [&](const char* name) {
            QWidget* card = find<QWidget>(*view, name);
            EXPECT_NE(card, nullptr) << name;
            for (QWidget* w = card; w && w != view.get(); w = w->parentWidget())
                if (w->layout())
                    w->layout()->activate();
            return card ? card->mapTo(view.get(), QPoint(0, 0)).y() : -1;
        };
        // Sydney's card is the marker: a notice that took room above it, or gave room back, would
        // change this number.
        const int before = top("location-region-sydney");
        find<LocationCard>(*view, "location-region-london")->click();
        // No turn of the event loop yet.
        QLabel* notice = nullptr;
        // The notice is looked up by its text, the words a user would read, and not by an object
        // name.
        for (auto* label : view->findChildren<QLabel*>())
            if (label->text().toStdString() == std::string(AppCopy::current().locationSwitching))
                notice = label;
        ASSERT_NE(notice, nullptr) << "the click is answered at once";
        EXPECT_TRUE(notice->isVisibleTo(view.get()));
        EXPECT_FALSE(find<LocationCard>(*view, "location-region-tokyo")->isEnabled());
        EXPECT_EQ(top("location-region-sydney"), before) << "the notice takes no new room";
        drainEventLoop();
        EXPECT_EQ(top("location-region-sydney"), before);
        backend->switchAnswer.resolve(RegionSwitchResult::switched);
        drainEventLoop();
        EXPECT_FALSE(view->switchInProgress());
        // The picker has asked to be closed by now, so only the page still has a list whose place
        // matters.
        if (!picker) {
            EXPECT_EQ(top("location-region-sydney"), before) << "nor gives it back";
        }
    }
}

// The picker as the connect tab opens it: the dashboard's sheet holding the locations screen.
TEST_F(LocationsViewTest, ThePickerSheetCannotBeDismissedWhileASwitchRuns)
{
    backend->state.connectionState = ConnectionState::connected();
    backend->state.activeRegion = backend->state.regions.front();
    QWidget window;
    // The window owns the dashboard as its child, and destroys it when the test ends.
    auto* dashboard = new ConnectionDashboardView(std::make_shared<FakeDashboardBackend>(), {}, {}, &window);
    LocationsView* view = nullptr;
    // The dashboard hands its own dismiss function to the screen, so a finished switch closes the
    // sheet through the host. The outer view pointer only watches: the dashboard gets the widget.
    dashboard->setRegionPickerFactory([&](std::function<void()> dismiss) {
        view = new LocationsView(backend, true, true, {}, std::move(dismiss));
        return view;
    });
    window.show();
    dashboard->presentRegionPicker();
    // A QPointer turns null when the sheet is destroyed, which lets the test tell a sheet that is
    // still open from one that was closed and deleted.
    QPointer<platform::Sheet> sheet(dashboard->regionPickerSheet());
    ASSERT_TRUE(sheet);
    ASSERT_NE(view, nullptr);
    int sheetDismissals = 0;
    QObject::connect(sheet, &platform::Sheet::dismissed, [&] { ++sheetDismissals; });
    EXPECT_FALSE(sheet->isInteractiveDismissDisabled());
    view->findChild<LocationCard*>("location-region-london")->click();
    // No loop has run since the click: the sheet must refuse to close from the same moment the
    // switch begins, or a quick Escape would slip in between.
    EXPECT_TRUE(sheet->isInteractiveDismissDisabled());
    // Escape and the close button.
    sheet->reject();
    sheet->close();
    drainEventLoop();
    // The drain above gave a queued close or deletion its chance, so a pointer that still holds
    // shows that both attempts were refused and not just delayed.
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->isDismissed());
    EXPECT_TRUE(dashboard->showingRegionPicker());
    EXPECT_EQ(sheetDismissals, 0);
    backend->switchAnswer.resolve(RegionSwitchResult::switched);
    drainEventLoop();
    // Exactly one: the two refused attempts are not kept and carried out once the lock is lifted.
    EXPECT_EQ(sheetDismissals, 1);
    EXPECT_FALSE(sheet);
    EXPECT_FALSE(dashboard->showingRegionPicker());
}

TEST_F(LocationsViewTest, ARolledBackSwitchKeepsThePickerOpenWithTheNotice)
{
    // Set before the view is built. The expected notice is taken from the Japanese copy by name,
    // so a text left in another language fails.
    useLanguage(AppLanguage::japanese);
    backend->state.connectionState = ConnectionState::connected();
    backend->state.activeRegion = backend->state.regions.front();
    auto view = makeView(true);
    find<LocationCard>(*view, "location-region-london")->click();
    backend->switchAnswer.resolve(RegionSwitchResult::rolledBack);
    drainEventLoop();
    // After a rollback the store still names Tokyo, and with no dismissal the picker stays up to
    // show why.
    EXPECT_EQ(backend->state.selectedRegion.id, C::tokyo);
    EXPECT_EQ(view->switchNotice(), std::string(AppCopy::forLanguage(AppLanguage::japanese).locationSwitchRolledBack));
    EXPECT_EQ(dismissals, 0);
    EXPECT_NE(find<QWidget>(*view, "location-switch-notice"), nullptr);
    // The next pick that starts no switch clears the notice.
    backend->state.connectionState = ConnectionState::disconnected();
    // With nothing connected there is no region to switch from, so the next pick just sets the
    // selection and closes the picker without waiting for an answer.
    backend->state.activeRegion.reset();
    find<LocationCard>(*view, "location-region-los-angeles")->click();
    drainEventLoop();
    EXPECT_FALSE(view->switchNotice());
    EXPECT_EQ(backend->state.selectedRegion.id, C::losAngeles);
    EXPECT_EQ(dismissals, 1);
}

TEST_F(LocationsViewTest, ASwitchStillSetsTheStoreRegionAfterTheScreenWent)
{
    backend->state.connectionState = ConnectionState::connected();
    backend->state.activeRegion = backend->state.regions.front();
    auto view = makeView(false);
    find<LocationCard>(*view, "location-region-london")->click();
    // The view goes while the answer is still pending, so setting the store's region must not
    // depend on the widget, and the answer must not reach back into it.
    view.reset();
    backend->switchAnswer.resolve(RegionSwitchResult::switched);
    drainEventLoop();
    EXPECT_EQ(backend->state.selectedRegion.id, C::london);
    EXPECT_EQ(dismissals, 0);
}

TEST_F(LocationsViewTest, ANewSelectionEasesInUnlessMotionIsReduced)
{
    for (const bool reduced : {false, true}) {
        SCOPED_TRACE(reduced);
        // The override belongs to one object shared by the whole process, so it is cleared at the
        // end. Left set, it would change how later tests animate.
        platform::ReduceMotion::shared().setOverride(reduced);
        // The pass before ended with London selected, so Tokyo has to be put back for the change
        // to happen again.
        backend->state.selectedRegion = backend->state.regions.front();
        auto view = makeView(false);
        // selectionAmount runs from 0, the plain look, to 1, the fully selected one. A new view
        // starts at its end value, without easing in.
        EXPECT_EQ(find<LocationCard>(*view, "location-region-tokyo")->selectionAmount(), 1)
            << "the first look is still";
        EXPECT_EQ(find<LocationCard>(*view, "location-region-london")->selectionAmount(), 0);

        backend->state.selectedRegion = *std::find_if(backend->state.regions.begin(), backend->state.regions.end(),
                                                      [](const VPNRegion& r) { return r.id == C::london; });
        // Applies the new selection without a turn of the loop, so the amounts read below are
        // those before the animation has moved.
        view->refreshNow();
        auto* london = find<LocationCard>(*view, "location-region-london");
        auto* tokyo = find<LocationCard>(*view, "location-region-tokyo");
        ASSERT_TRUE(london && tokyo);
        EXPECT_TRUE(london->isSelected());
        // Reduced motion shows the new selection at once; otherwise it starts from the old look.
        EXPECT_EQ(london->selectionAmount(), reduced ? 1 : 0);
        // With motion, London starts at 0 and Tokyo at 1, and they trade places over time. With
        // reduced motion they are already at 1 and 0 here.
        EXPECT_EQ(tokyo->selectionAmount(), reduced ? 0 : 1);
        // The animation runs on the loop's own clock.
        QElapsedTimer waited;
        waited.start();
        // Ends as soon as both cards reach their final amounts, at once when motion is reduced.
        // The limit of 5000 ms keeps an animation that never settles from hanging the test, and
        // the checks below then fail.
        while (!(london->selectionAmount() == 1 && tokyo->selectionAmount() == 0) && waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        EXPECT_EQ(london->selectionAmount(), 1);
        EXPECT_EQ(tokyo->selectionAmount(), 0);
    }
    platform::ReduceMotion::shared().setOverride(std::nullopt);
}

TEST_F(LocationsViewTest, StarsToggleTheStoredFavourites)
{
    auto view = makeView(false);
    auto* star = find<QAbstractButton>(*view, "location-region-favorite-tokyo");
    ASSERT_NE(star, nullptr);
    EXPECT_EQ(star->accessibleName(), "Add Tokyo, Japan to favorites");
    star->click();
    drainEventLoop();
    EXPECT_EQ(backend->state.favoriteRegionsStorage, "tokyo") << "through the screen's port";
    // The fake stores the list itself, so a value in the preferences could only come from a screen
    // that wrote there directly.
    EXPECT_FALSE(defaults->string(preferences::favoriteRegions.key)) << "not past it";
    // A favourite gets a second card under its own prefix, next to its row in the full list.
    EXPECT_NE(find<LocationCard>(*view, "favorite-location-region-tokyo"), nullptr);
    // A disabled card keeps its star.
    auto* sydneyStar = find<QAbstractButton>(*view, "location-region-favorite-sydney");
    EXPECT_FALSE(find<LocationCard>(*view, "location-region-sydney")->isEnabled());
    EXPECT_TRUE(sydneyStar->isEnabled());
    // This star sits in the favourites' copy of the card, the very card that goes away as a result
    // of the click.
    find<QAbstractButton>(*view, "favorite-location-region-favorite-tokyo")->click();
    drainEventLoop();
    EXPECT_EQ(backend->state.favoriteRegionsStorage, "");
    EXPECT_EQ(find<LocationCard>(*view, "favorite-location-region-tokyo"), nullptr);
}

TEST_F(LocationsViewTest, SearchNarrowsTheListAndHidesRecents)
{
    // The stored lists are region ids joined by commas.
    backend->state.recentConnectedRegions = "london,tokyo";
    auto view = makeView(false);
    EXPECT_NE(find<QAbstractButton>(*view, "recent-region-london"), nullptr);
    // Capitals and only part of the name: the search ignores case and does not need the whole
    // word.
    view->searchField()->setText("LOND");
    drainEventLoop();
    // London matches the search, yet its chip is gone: the recents are hidden as a whole and not
    // filtered.
    EXPECT_EQ(find<QAbstractButton>(*view, "recent-region-london"), nullptr);
    EXPECT_NE(find<LocationCard>(*view, "location-region-london"), nullptr);
    EXPECT_EQ(find<LocationCard>(*view, "location-region-tokyo"), nullptr);
    view->searchField()->setText("nowhere");
    drainEventLoop();
    EXPECT_NE(find<QWidget>(*view, "location-no-match"), nullptr);
}

// The list changes under the search field, where the focus is: a reader hears how many are left after each new
// search, nothing when the search is cleared or stays the same; the field's clear button is named.
TEST_F(LocationsViewTest, ASearchTellsAReaderHowManyAreLeft)
{
    std::vector<std::string> heard;
    // The observer is set for the whole process and captures a local by reference, so it must be
    // removed before this test returns.
    platform::setLiveStatusObserver([&](QWidget*, const QString& text) { heard.push_back(text.toStdString()); });
    auto view = makeView(false);
    view->show();
    drainEventLoop();
    // With a text in heard, exactly that one message must be spoken. Without one, an empty search
    // must stay silent, and any other must give one message with a count that the test leaves
    // open.
    struct Step {
        const char* search;
        std::optional<std::string> heard;
    };
    // The order matters, since the steps run on one view. "lond" finds the same single row as
    // "LOND" but is a new search, so the count is spoken again. The empty step clears the search
    // before "o" starts the next.
    const Step steps[] = {
        {"LOND", "Locations found: 1"},
        {"lond", "Locations found: 1"},
        {"nowhere", "No matching locations"},
        {"", std::nullopt},
        {"o", std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.search);
        heard.clear();
        view->searchField()->setText(QString::fromUtf8(step.search));
        drainEventLoop();
        if (step.heard) {
            // Comparing the whole list also catches a message spoken twice for one search.
            EXPECT_EQ(heard, std::vector<std::string>{*step.heard});
        } else if (std::string(step.search).empty()) {
            EXPECT_TRUE(heard.empty());
        } else {
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_TRUE(heard[0].starts_with("Locations found: ")) << heard[0];
        }
    }
    platform::setLiveStatusObserver({});
}

// The search field's clear button is a button of its own: there only while there is text, named in the language,
// the Tab stop after the field, and a press (Return, Space or a click) clears the search with the keyboard back in
// the field.
TEST_F(LocationsViewTest, TheSearchsClearButtonIsANamedTabStopThatLeavesTheKeyboardInTheField)
{
    // Return as the application takes it on every focused button.
    platform::clickFocusedButtonsOnEnter();
    auto view = makeView(false);
    view->show();
    // A widget has the keyboard focus only in an active window, so the hasFocus checks below
    // depend on this.
    view->activateWindow();
    drainEventLoop();
    QLineEdit* field = view->searchField();
    QAbstractButton* clear = view->searchClearButton();
    ASSERT_NE(clear, nullptr);
    EXPECT_FALSE(clear->isVisible()) << "nothing to clear";
    EXPECT_EQ(clear->accessibleName(), "Clear search");
    // Each key starts from a field filled again, because the press before it cleared the text and
    // hid the button.
    for (const auto key : {Qt::Key_Return, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        field->setFocus(Qt::OtherFocusReason);
        field->setText("lond");
        drainEventLoop();
        ASSERT_TRUE(clear->isVisible());
        // The raw chain also holds widgets that Tab skips, so the button must follow the field
        // directly, and the next check makes sure that Tab stops on it.
        EXPECT_EQ(field->nextInFocusChain(), clear) << "Tab from the field goes elsewhere";
        EXPECT_EQ(clear->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
        clear->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(clear->hasFocus());
        const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r");
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
        // Both halves of the key stroke are sent: a Qt button acts on Space when the key is
        // released, while Return goes through the handler installed at the top of the test.
        QCoreApplication::sendEvent(clear, &press);
        QCoreApplication::sendEvent(clear, &release);
        drainEventLoop();
        EXPECT_TRUE(field->text().isEmpty());
        EXPECT_FALSE(clear->isVisible());
        EXPECT_TRUE(field->hasFocus()) << "the keyboard left the field";
    }
    // Changed under the living view: the button has to take its new name without being built
    // again.
    useLanguage(AppLanguage::japanese);
    drainEventLoop();
    EXPECT_EQ(clear->accessibleName().toStdString(), AppCopy::forLanguage(AppLanguage::japanese).clearLocationSearch);
    useLanguage(AppLanguage::english);
}

// After a search is cleared, the rows it kept and the ones made again stand in the drawn order in the tree a reader
// walks and in the Tab chain, where the list stood before.
TEST_F(LocationsViewTest, AClearedSearchLeavesTheRowsInTheDrawnOrder)
{
    auto view = makeView(false);
    view->resize(420, 2000);
    view->show();
    drainEventLoop();
    // findChildren lists siblings in the order of the object tree, so this is the tree's order.
    // The prefix leaves out the favourites' copies, and isVisible leaves out hidden rows.
    const auto cards = [&] {
        std::vector<LocationCard*> all;
        for (auto* card : view->findChildren<LocationCard*>())
            if (card->objectName().startsWith("location-region-") && card->isVisible())
                all.push_back(card);
        return all;
    };
    const auto y = [&](QWidget* w) { return w->mapTo(view.get(), QPoint()).y(); };
    // Only the number of these pointers is used later, because the search may destroy the rows
    // they point to.
    const std::vector<LocationCard*> before = cards();
    // With fewer rows, one kept row and the ones made around it could hardly stand in a wrong
    // order.
    ASSERT_GE(before.size(), 3u);
    QWidget* ahead = view->searchField();
    // The first search keeps London's row and drops others, and the second brings them back. Qt
    // appends a new child behind its existing siblings, so rows made again would land after London
    // unless they are put in place. Draining after each search keeps the two from merging into one
    // refresh.
    for (const char* search : {"lond", ""}) {
        view->searchField()->setText(QString::fromUtf8(search));
        drainEventLoop();
    }
    const std::vector<LocationCard*> after = cards();
    ASSERT_EQ(after.size(), before.size());
    std::vector<int> drawn;
    for (auto* card : after)
        drawn.push_back(y(card));
    EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.end())) << "the tree's order is not the drawn one";
    std::vector<QWidget*> chain;
    // The focus chain is a ring, so walking from the search field until it comes round again meets
    // each widget of the window once. Only the list's rows are kept.
    for (QWidget* w = ahead->nextInFocusChain(); w != ahead; w = w->nextInFocusChain())
        if (std::find(after.begin(), after.end(), w) != after.end())
            chain.push_back(w);
    // Given both ends of both ranges, std::equal also fails when a row is missing from the chain.
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), after.begin(), after.end())) << "Tab goes another way";
    // And the list stays after the search field: a row before it would be reached first from the window's start.
    for (QWidget* w = view->window()->nextInFocusChain(); w != ahead; w = w->nextInFocusChain())
        EXPECT_EQ(std::find(after.begin(), after.end(), w), after.end()) << w->objectName().toStdString();
}

// Assistive technologies hear which card and which recent chip is the selected region, and a click on another
// one asks for it without marking it before the screen does.
TEST_F(LocationsViewTest, CardsAndRecentChipsExposeTheSelection)
{
    backend->state.recentConnectedRegions = "london,tokyo";
    auto view = makeView(false);
    view->show();
    drainEventLoop();
    // Asks the accessibility interface, as a screen reader does, and not the button's own state. A
    // widget that is not exposed as checkable counts as unchecked.
    const auto checked = [](QWidget* widget) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        return accessible && accessible->state().checkable && accessible->state().checked;
    };
    struct Row {
        const char* name;
        bool selected;
    };
    for (const Row& row : {Row{"location-region-tokyo", true}, Row{"location-region-london", false},
                           Row{"recent-region-tokyo", true}, Row{"recent-region-london", false}}) {
        auto* widget = find<QAbstractButton>(*view, row.name);
        ASSERT_NE(widget, nullptr) << row.name;
        EXPECT_EQ(checked(widget), row.selected) << row.name;
    }
    auto* london = find<LocationCard>(*view, "location-region-london");
    london->click();
    // The mark follows the backend's selected region on the next refresh, and not the click, so a
    // pick that comes to nothing would leave no false mark.
    EXPECT_FALSE(london->isChecked());
    drainEventLoop();
    EXPECT_EQ(backend->state.selectedRegion.id, C::london);
    EXPECT_TRUE(checked(find<QAbstractButton>(*view, "location-region-london")));
    EXPECT_FALSE(checked(find<QAbstractButton>(*view, "location-region-tokyo")));
}

// The lists come through the screen's port, never from the preferences behind it.
TEST_F(LocationsViewTest, TheStoredListsComeThroughThePort)
{
    // London is written only to the preferences and Singapore, below, only to the port, so
    // whichever name appears shows which source was read.
    defaults->set(preferences::favoriteRegions.key, std::string("london"));
    defaults->set(preferences::recentConnectedRegions.key, std::string("london"));
    auto view = makeView(false);
    EXPECT_EQ(find<LocationCard>(*view, "favorite-location-region-london"), nullptr);
    EXPECT_EQ(find<QAbstractButton>(*view, "recent-region-london"), nullptr);
    backend->state.favoriteRegionsStorage = "singapore";
    backend->state.recentConnectedRegions = "singapore";
    emit backend->changed();
    drainEventLoop();
    EXPECT_NE(find<LocationCard>(*view, "favorite-location-region-singapore"), nullptr);
    EXPECT_NE(find<QAbstractButton>(*view, "recent-region-singapore"), nullptr);
}

// A refresh gives the rows it keeps their new values: the same widgets, never torn down and made again.
TEST_F(LocationsViewTest, ARefreshReusesTheRowsAndSetsTheirValues)
{
    backend->state.recentConnectedRegions = "london,tokyo";
    auto view = makeView(false);
    view->show();
    view->activateWindow();
    drainEventLoop();
    // A plain pointer could equal a new widget made at the same address. A QPointer is null once
    // the old one is destroyed, so a match proves it is the same widget.
    QPointer<LocationCard> london = find<LocationCard>(*view, "location-region-london");
    QPointer<QAbstractButton> chip = find<QAbstractButton>(*view, "recent-region-london");
    QPointer<QWidget> hero = view->findChild<LocationHeroPanel*>();
    ASSERT_TRUE(london && chip && hero);
    // The focus is a second witness: a row torn down and made again would have lost it.
    london->setFocus(Qt::TabFocusReason);

    backend->state.connectionState = ConnectionState::connected();
    backend->state.activeRegion = london->region();
    for (auto& region : backend->state.regions)
        if (region.id == C::london)
            region.availableNodeCount = 1;
    emit backend->changed();
    drainEventLoop();
    EXPECT_EQ(find<LocationCard>(*view, "location-region-london"), london.data());
    EXPECT_EQ(find<QAbstractButton>(*view, "recent-region-london"), chip.data());
    EXPECT_EQ(view->findChild<LocationHeroPanel*>(), hero.data());
    ASSERT_TRUE(london);
    // The test leaves selectedRegion at Tokyo, so the mark on London comes from the active region,
    // which takes over while connected.
    EXPECT_TRUE(london->isSelected()) << "the new values";
    EXPECT_EQ(london->region().availableNodeCount, 1);
    EXPECT_TRUE(london->hasFocus()) << "kept by the widget that stayed";

    // A region that leaves the list loses its row; the others keep theirs.
    view->searchField()->setText("lond");
    drainEventLoop();
    EXPECT_EQ(find<LocationCard>(*view, "location-region-london"), london.data());
    EXPECT_EQ(find<LocationCard>(*view, "location-region-singapore"), nullptr);
}

// Looks at the list at every turn of the loop (each queued call and timer) and at every frame drawn of the view:
// a moment with fewer rows than listed is a gap, whatever comes after it.
class ListSampler final : public QObject {
public:
    ListSampler(QWidget& view, std::function<std::size_t()> shown, std::size_t listed)
        : view_(view), shown_(std::move(shown)), listed_(listed)
    {
        // A filter on the application object sees the events of every object in its thread, which
        // is how one sampler covers the whole loop.
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~ListSampler() override { QCoreApplication::instance()->removeEventFilter(this); }

    // Set by the test before each stage, and put in front of each gap so that a failure tells when
    // it happened.
    std::string step;
    std::vector<std::string> gaps;
    // Counts the paint events looked at. An empty list of gaps means little if this stays 0.
    int frames = 0;

    // Runs before the event is delivered, so it sees the rows as the work before left them. With 7
    // rows listed and none shown at a paint during "connecting", it records "connecting: a frame
    // with 0 rows".
    bool eventFilter(QObject* target, QEvent* event) override
    {
        const bool turn = event->type() == QEvent::MetaCall || event->type() == QEvent::Timer;
        // The type check comes first because the cast is valid only for widgets.
        const bool frame = event->type() == QEvent::Paint && target->isWidgetType() &&
                           (target == &view_ || view_.isAncestorOf(static_cast<QWidget*>(target)));
        frames += frame;
        if (turn || frame)
            if (const std::size_t shown = shown_(); shown != listed_)
                gaps.push_back(step + ": " + (frame ? "a frame" : "a turn of the loop") + " with " +
                               std::to_string(shown) + " rows");
        // Lets every event go on to its target: the sampler only looks.
        return false;
    }

private:
    QWidget& view_;
    std::function<std::size_t()> shown_;
    std::size_t listed_;
};

// The list sampled at every step of a switch, before and after the loop runs, and at every turn of the loop and
// every frame in between: never a moment without its regions.
TEST_F(LocationsViewTest, TheListKeepsItsRegionsThroughoutASwitch)
{
    backend->state.connectionState = ConnectionState::connected();
    backend->state.activeRegion = backend->state.regions.front();
    auto view = makeView(false);
    view->show();
    drainEventLoop();
    const std::size_t listed = backend->state.regions.size();
    // Counts the list's own rows and not the favourites' copies, so the number can be compared
    // with the size of the catalogue.
    const auto shownCards = [&] {
        std::size_t count = 0;
        for (auto* card : view->findChildren<LocationCard*>())
            if (card->isVisibleTo(view.get()) && card->objectName().startsWith("location-region-"))
                ++count;
        return count;
    };
    // Declared after the view and the counting function, so it is destroyed before them and stops
    // filtering first.
    ListSampler sampler(*view, shownCards, listed);
    // The order is needed: refreshing first would fill the list again and hide a gap left by the
    // view's own queued refresh.
    const auto sample = [&](const char* step) {
        sampler.step = step;
        // What the view's own refresh shows, turn by turn, before any refresh of the test's.
        drainEventLoop();
        EXPECT_EQ(shownCards(), listed) << step << ", after the loop";
        view->refreshNow();
        EXPECT_EQ(shownCards(), listed) << step << ", at once";
        drainEventLoop();
        EXPECT_EQ(shownCards(), listed) << step << ", after the loop again";
    };
    find<LocationCard>(*view, "location-region-london")->click();
    ASSERT_TRUE(view->switchInProgress());
    sample("switch started");
    // Plays the course of a reconnection while the switch is unanswered: connecting with a command
    // in flight, then connected with another active region. The answer comes last, so the list is
    // redrawn several times under the lock.
    backend->state.connectionState = ConnectionState::connecting();
    backend->state.connectionCommandInFlight = true;
    emit backend->changed();
    sample("connecting");
    backend->state.connectionState = ConnectionState::connected();
    backend->state.connectionCommandInFlight = false;
    backend->state.activeRegion = backend->state.regions[5];
    emit backend->changed();
    sample("connected");
    backend->switchAnswer.resolve(RegionSwitchResult::switched);
    sample("switch answered");
    EXPECT_FALSE(view->switchInProgress());
    EXPECT_GT(sampler.frames, 0) << "no frame was drawn to look at";
    EXPECT_TRUE(sampler.gaps.empty()) << ::testing::PrintToString(sampler.gaps);
}

TEST_F(LocationsViewTest, RecoveryButtonRefetchesOrRestarts)
{
    // The recovery panel stands in for the list when the catalogue failed and there are no
    // regions.
    backend->state.regions.clear();
    backend->state.regionCatalogState = RegionCatalogState::failed;
    auto view = makeView(false);
    auto* panel = view->findChild<LocationCatalogRecoveryPanel*>();
    ASSERT_NE(panel, nullptr);
    // Set after the view was built and without a changed signal, so the click has to read the flag
    // when it happens. True leads to a refresh of the regions, false to a bootstrap.
    backend->needsRecovery = true;
    panel->reloadButton()->click();
    drainEventLoop();
    EXPECT_EQ(backend->refreshCalls, 1);
    EXPECT_EQ(backend->bootstrapCalls, 0);
    backend->needsRecovery = false;
    view->findChild<LocationCatalogRecoveryPanel*>()->reloadButton()->click();
    drainEventLoop();
    EXPECT_EQ(backend->bootstrapCalls, 1);

    // While a refresh is running the button is disabled, so a second one cannot be started from
    // here.
    backend->refreshing = true;
    view->refreshNow();
    drainEventLoop();
    EXPECT_FALSE(view->findChild<LocationCatalogRecoveryPanel*>()->reloadButton()->isEnabled());
}

TEST_F(LocationsViewTest, PanelsKeepTheirWidgetsAcrossRebuilds)
{
    auto view = makeView(false);
    // A QPointer again: it would turn null if the search below destroyed the panel, and the
    // comparison would fail.
    QPointer<QWidget> privatePanel = find<QWidget>(*view, "private-ip-panel");
    ASSERT_TRUE(privatePanel);
    view->searchField()->setText("t");
    drainEventLoop();
    EXPECT_EQ(find<QWidget>(*view, "private-ip-panel"), privatePanel.data());
    // During a search the dedicated IP panel comes last, after the results.
    EXPECT_EQ(view->sections().back(), LocationsSection::trailingDedicatedIPPanel);
}

// Pictures for people to look at, each checked for clipped and overlapping text.
const std::pair<AppLanguage, const char*> languages[] = {
    {AppLanguage::simplifiedChinese, "zh-Hans"}, {AppLanguage::english, "en"}, {AppLanguage::japanese, "ja"}};

TEST_F(LocationsViewTest, ScreenshotsOfEveryCatalogueStateInEveryLanguage)
{
    // setUp changes the backend before the view is built. picker chooses the kind of screen and
    // with it the sizes, and search is typed once the view exists.
    struct Scene {
        const char* name;
        std::function<void(FakeLocationsBackend&)> setUp;
        bool picker;
        std::string search;
    };
    const Scene scenes[] = {
        {"available",
         [](auto& env) {
             env.state.recentConnectedRegions = "london,tokyo,singapore";
             env.state.favoriteRegionsStorage = "london,singapore";
             env.state.connectionState = ConnectionState::connected();
             env.state.activeRegion = env.state.regions.front();
             env.state.restrictedNetworkClaimsAvailable = true;
         },
         false,
         {}},
        {"picker-switching",
         [](auto& env) {
             env.state.connectionState = ConnectionState::connected();
             env.state.activeRegion = env.state.regions.front();
         },
         true,
         {}},
        {"failed",
         [](auto& env) {
             env.state.regions.clear();
             env.state.regionCatalogState = RegionCatalogState::failed;
         },
         false,
         {}},
        {"confirmed-empty",
         [](auto& env) {
             env.state.regions.clear();
             env.state.regionCatalogState = RegionCatalogState::confirmedEmpty;
             // Also shows this state with a refresh running.
             env.refreshing = true;
         },
         true,
         {}},
        {"loading",
         [](auto& env) {
             env.state.regions.clear();
             env.state.regionCatalogState = RegionCatalogState::loading;
         },
         false,
         {}},
        {"no-match", [](auto&) {}, true, "atlantis"},
        // A city's name in another script finds it in every interface language.
        {"search-other-script", [](auto&) {}, true, "\u6771\u4eac"},
    };
    // The picker is drawn at its one fixed size, the page at each of the other tabs' sizes.
    const testing::ScreenSize picker[] = {{"sheet", LocationsView::regionPickerSize}};
    for (const auto& [language, tag] : languages) {
        for (const auto& scene : scenes) {
            for (const auto& [sizeTag, size] :
                 scene.picker ? std::span<const testing::ScreenSize>(picker) : std::span(testing::otherTabSizes)) {
                // Gives each picture a new backend, so no scene inherits regions, a connection or
                // a used-up answer from the one before. The scene's own changes have to come after
                // it.
                SetUp();
                useLanguage(language);
                scene.setUp(*backend);
                auto view = makeView(scene.picker);
                view->resize(size);
                view->searchField()->setText(QString::fromStdString(scene.search));
                // Clicked only here, because the switch needs a living view. The answer stays
                // open, so the picture shows the locked cards and the notice.
                if (std::string(scene.name) == "picker-switching")
                    find<LocationCard>(*view, "location-region-london")->click();
                view->refreshNow();
                drainEventLoop();
                // The parts make a name of its own for each picture, such as
                // "locations-picker-switching-sheet-ja".
                testing::renderScreenshot(*view, std::string("locations-") + scene.name + "-" + sizeTag + "-" + tag,
                                          size);
                // Ends a switch still pending from this picture while its view is alive. The other
                // scenes started none.
                backend->switchAnswer.resolve(RegionSwitchResult::failed);
                drainEventLoop();
            }
        }
    }
}

} // namespace
} // namespace korvel
