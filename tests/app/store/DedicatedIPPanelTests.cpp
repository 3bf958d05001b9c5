// The dedicated-IP panel over the real store on the locations page: its widgets, and so the keyboard focus, are
// kept while the store changes, the language changes and the page leaves the screen and comes back.
#include "tests/app/store/StoreDedicatedIPSupport.h"
#include "tests/app/store/StoreTestSupport.h"

#include "app/copy/AppLanguage.h"
#include "app/views/locations/ExitAddressPanels.h"
#include "app/views/locations/LocationsBackend.h"
#include "app/views/locations/LocationsView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>

#include <algorithm>

namespace korvel::test {
namespace {

// The page's backend with nothing but the store's dedicated-IP panel.
class PanelBackend : public LocationsBackend {
public:
    explicit PanelBackend(KorvelVPNStore& store) : store_(store) {}

    LocationsScreenInputs snapshot() const override
    {
        LocationsScreenInputs in;
        in.regions = store_.regions();
        in.selectedRegion = store_.selectedRegion();
        in.regionCatalogState = RegionCatalogState::available;
        return in;
    }
    bool isRegionCatalogRefreshing() const override { return false; }
    bool needsRegionCatalogRecovery() const override { return false; }
    void selectRegion(const VPNRegion&) override {}
    void toggleFavoriteRegion(const VPNRegion&) override {}
    Task<RegionSwitchResult> switchRegion(VPNRegion, VPNRegion) override { co_return RegionSwitchResult::failed; }
    Task<void> refreshRegionCatalog() override { co_return; }
    Task<void> bootstrap() override { co_return; }
    QWidget* makeDedicatedIPPanel(bool isVisible, std::function<void()> onShared, QWidget* parent) override
    {
        ++panelsMade;
        return new DedicatedIPPanel(store_, isVisible, std::move(onShared), parent);
    }

    int panelsMade = 0;

private:
    KorvelVPNStore& store_;
};

class DedicatedIPPanelTest : public StoreTest {
protected:
    DedicatedIPPanelTest()
    {
        auto unassigned = FakeAccountService::notEntitledDedicatedIPStatus();
        unassigned["state"] = "unassigned";
        accounts.setDedicatedIPStatus(unassigned);
        store = makeStore(dedicatedIP.lifecycle);
        runUntilDone(store->bootstrap());
    }

    std::size_t statusRequests() const { return service.requests("POST", "/v1/dedicated-ip/status").size(); }

    // Until the refresh the panel started has been answered and published.
    bool refreshed(std::size_t requestsBefore)
    {
        return runEventLoopUntil([&] {
            return statusRequests() > requestsBefore && !store->isDedicatedIPLoading() && store->dedicatedIPStatus();
        });
    }

    StoreDedicatedIPLifecycle dedicatedIP;
};

// The visible texts of a widget's labels.
std::vector<std::string> shownLabels(QWidget& widget)
{
    std::vector<std::string> texts;
    for (QLabel* label : widget.findChildren<QLabel*>())
        if (label->isVisibleTo(&widget))
            texts.push_back(label->text().toStdString());
    return texts;
}

TEST_F(DedicatedIPPanelTest, TheFocusedActionAndThePanelStayAcrossChangesAndAbsences)
{
    auto backend = std::make_shared<PanelBackend>(*store);
    auto owner = std::make_unique<QWidget>();
    QWidget& window = *owner;
    auto* view = new LocationsView(backend, true, false, {}, {});
    view->setParent(&window);
    window.resize(460, 900);
    window.show();
    ASSERT_TRUE(refreshed(0));
    QPointer<QWidget> panel = window.findChild<ExitAddressPanel*>("dedicated-ip-panel");
    ASSERT_TRUE(panel);
    QPointer<QAbstractButton> claim = panel->findChild<QAbstractButton*>("dedicated-ip-claim");
    ASSERT_TRUE(claim);
    ASSERT_TRUE(claim->isVisible());
    const QString englishTitle = claim->text();
    claim->setFocus();

    // The store tells of a failed claim: the notice shows, the button and its focus stay.
    EXPECT_FALSE(runUntilDone(store->exits().claimDedicatedIP(VPNRegion{})));
    ASSERT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::claimFailed);
    drainEventLoop();
    ASSERT_TRUE(claim);
    EXPECT_EQ(window.focusWidget(), claim.data());
    const auto notice = static_cast<ExitAddressPanel*>(panel.data())->presentation().noticeText;
    ASSERT_TRUE(notice);
    const auto texts = shownLabels(*panel);
    EXPECT_NE(std::find(texts.begin(), texts.end(), *notice), texts.end());

    // Another language, followed at the next change.
    standardDefaults->set(preferences::appLanguage.key, std::string("ja"));
    store->exits().selectEgressMode(DedicatedIPEgressMode::shared);
    ASSERT_FALSE(store->dedicatedIPNotice.get());
    drainEventLoop();
    ASSERT_TRUE(claim);
    EXPECT_EQ(window.focusWidget(), claim.data());
    EXPECT_EQ(claim->text().toStdString(),
              exitAddressActionTitle(ExitAddressAction::claimDedicatedIP, AppLanguage::japanese));
    EXPECT_NE(claim->text(), englishTitle);
    const auto after = shownLabels(*panel);
    EXPECT_EQ(std::find(after.begin(), after.end(), *notice), after.end()) << "the notice is hidden again";

    // The page leaves the screen (another tab) and comes back: the same panel, refreshed again.
    const std::size_t before = statusRequests();
    view->hide();
    view->setVisibleOnScreen(false);
    drainEventLoop();
    view->show();
    view->setVisibleOnScreen(true);
    ASSERT_TRUE(refreshed(before));
    drainEventLoop();
    ASSERT_TRUE(panel) << "the panel was made anew";
    ASSERT_TRUE(claim) << "the action was made anew";
    EXPECT_EQ(backend->panelsMade, 1);
    EXPECT_EQ(window.findChild<ExitAddressPanel*>("dedicated-ip-panel"), panel.data());
    EXPECT_TRUE(claim->isVisible());

    // The page goes; the refresh it started ends before the store does.
    owner.reset();
    EXPECT_TRUE(runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; }));
    drainEventLoop();
}

} // namespace
} // namespace korvel::test
