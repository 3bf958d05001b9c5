/*
 * Clicks the London card while a tunnel is up and checks what the view, the application store and
 * the controller show once the switch ends. Both tests connect first, then build a store holding
 * two regions, make it the source of the session, and click. The click only begins the switch, so
 * each test runs virtual time until the view signals that no switch is in progress. The tests
 * differ in the store's session: with a token the tunnel moves, without one the old region stays.
 */
#include "app/copy/AppCopy.h"
#include "app/store/KorvelVPNStore.h"
#include "app/store/StoreSessionSource.h"
#include "app/views/locations/LocationCard.h"
#include "app/views/locations/LocationsView.h"
#include "app/views/locations/StoreLocationsBackend.h"
#include "platform/concurrency/OneShot.h"
#include "tests/app/vpn/TunnelStartTestSupport.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;

namespace {

// The locations screen over the application store and a controller whose tunnel runs in the in-process VPN
// service: a pick while connected moves the tunnel.
class LocationsRegionSwitchTest : public TunnelStartTest {
protected:
    LocationsRegionSwitchTest() { platform::UserDefaults::setStandard(defaults); }
    // The standard defaults are process-wide, so an empty store takes their place and later tests
    // do not read values left by this one.
    ~LocationsRegionSwitchTest() override
    {
        platform::UserDefaults::setStandard(std::make_shared<platform::MemoryDefaults>());
    }
};

TEST_F(LocationsRegionSwitchTest, PickingAnotherRegionWhileConnectedMovesTheTunnelThere)
{
    auto with = context();
    sessionIs(with);
    // A fatal assertion inside a helper only returns from that helper; the wrapper ends the test
    // too, so the switch is not tried without a tunnel.
    ASSERT_NO_FATAL_FAILURE(connectTo(with));

    KorvelVPNStore appStore(api, defaults, credentials);
    PersistedCredentialSnapshot session;
    session.accountId = with.session.accountId;
    session.deviceId = with.session.deviceId;
    session.sessionToken = with.session.sessionToken;
    testAccess(appStore).credentials().applySnapshot(session);
    const VPNRegion london(VPNRegionCode::london, "London", "GB", NodeStatus::healthy, 30, 2, 2);
    appStore.catalogue().apply({VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy, 20, 2, 2), london});
    ASSERT_EQ(appStore.regionCatalogState(), RegionCatalogState::available);
    appStore.catalogue().select(appStore.regions().front());

    // Swapped in only after the connect, so the first tunnel does not depend on the store's
    // session but the switch does.
    sessions->from = std::make_shared<StoreSessionSource>(appStore);
    auto backend = std::make_shared<StoreLocationsBackend>(appStore, *controller);
    int dismissals = 0;
    LocationsView view(
        backend, true, true, [] {}, [&] { ++dismissals; });
    // The lambda below holds a copy of this, and resolving the copy also ends the wait on the
    // original. It is connected before the click so that the end of the switch cannot be missed,
    // and it ignores the signal's true value, which marks the start.
    OneShot<bool> finished;
    QObject::connect(&view, &LocationsView::switchInProgressChanged, [finished](bool on) {
        if (!on)
            finished.resolve(true);
    });
    auto* card = view.findChild<LocationCard*>("location-region-london");
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(card->isEnabled());
    card->click();
    EXPECT_TRUE(view.switchInProgress());
    EXPECT_TRUE(killSwitchSink->table.has_value());

    runAdvancing(finished.wait());
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    ASSERT_TRUE(controller->activeRegion().has_value());
    EXPECT_EQ(controller->activeRegion()->id, VPNRegionCode::london);
    ASSERT_TRUE(testAccess(*controller).leases().activeLease().has_value());
    // The lease record is checked besides the active region, so a switch that changed only what is
    // displayed would fail here.
    EXPECT_EQ(testAccess(*controller).leases().activeLease()->record.preferredRegion, "london");
    EXPECT_EQ(appStore.selectedRegion().id, VPNRegionCode::london);
    EXPECT_FALSE(view.switchNotice());
    EXPECT_EQ(dismissals, 1);
    EXPECT_TRUE(killSwitchSink->table.has_value());
}

TEST_F(LocationsRegionSwitchTest, APickWithoutASessionTokenFailsAndKeepsTheRegion)
{
    auto with = context();
    sessionIs(with);
    ASSERT_NO_FATAL_FAILURE(connectTo(with));

    KorvelVPNStore appStore(api, defaults, credentials);
    PersistedCredentialSnapshot session;
    session.accountId = with.session.accountId;
    session.deviceId = with.session.deviceId;
    // The token is left unset while both ids match the connected session, so the missing token is
    // the one difference that can make the switch fail.
    testAccess(appStore).credentials().applySnapshot(session);
    appStore.catalogue().apply({VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy, 20, 2, 2),
                                VPNRegion(VPNRegionCode::london, "London", "GB", NodeStatus::healthy, 30, 2, 2)});
    ASSERT_EQ(appStore.regionCatalogState(), RegionCatalogState::available);
    appStore.catalogue().select(appStore.regions().front());

    sessions->from = std::make_shared<StoreSessionSource>(appStore);
    LocationsView view(std::make_shared<StoreLocationsBackend>(appStore, *controller), true, false, [] {});
    OneShot<bool> finished;
    QObject::connect(&view, &LocationsView::switchInProgressChanged, [finished](bool on) {
        if (!on)
            finished.resolve(true);
    });
    view.findChild<LocationCard*>("location-region-london")->click();
    runAdvancing(finished.wait());
    EXPECT_EQ(controller->activeRegion()->id, VPNRegionCode::tokyo);
    EXPECT_EQ(appStore.selectedRegion().id, VPNRegionCode::tokyo);
    EXPECT_EQ(view.switchNotice(), std::string(AppCopy::current().locationSwitchFailed));
}

} // namespace
