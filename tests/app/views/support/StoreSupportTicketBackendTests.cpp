// The screen over the real store: the store's published support state reaches it, and a failed load shows the
// store's own text for loads in the failure style.
#include "app/store/KorvelVPNStore.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "app/views/support/StoreSupportTicketBackend.h"
#include "app/views/support/SupportTicketView.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "tests/app/views/support/SupportViewTestSupport.h"
#include "tests/testsupport/FakeTunnelAPIClient.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

#include <QLabel>

namespace korvel::testing {
namespace {

// Puts a real store on top of an in-memory keychain, in-memory defaults and a fake service, made
// afresh for each test.
class StoreBackendTest : public SupportViewTest {
protected:
    void SetUp() override
    {
        SupportViewTest::SetUp();
        // Replaces the keychain before the credential store is built, so the account data of this
        // test stays in memory.
        platform::KeychainStores::setDataProtection(std::make_shared<platform::MemoryKeychain>());
        api = std::make_shared<FakeTunnelAPIClient>();
        store = std::make_unique<KorvelVPNStore>(
            api, std::make_shared<platform::MemoryDefaults>(),
            std::make_shared<KorvelCredentialStore>(KorvelCredentialStore::defaultService,
                                                    platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly));
        path = std::make_unique<NetworkPathObserver>(std::make_shared<platform::FakePathMonitor>());
    }
    void TearDown() override
    {
        // Lets work that is already queued run while the store still exists.
        drainEventLoop();
        store.reset();
        // The coordinator is shared and outlives the store, so a lease left active would carry
        // over into the next test.
        auto& coordinator = CommercialOperationCoordinator::shared();
        if (coordinator.activeLease())
            coordinator.finish(*coordinator.activeLease());
        SupportViewTest::TearDown();
    }

    // Builds a fully filled account in which only the id varies, with the recovery kit already
    // confirmed.
    static PersistedCredentialSnapshot account(const std::string& id)
    {
        PersistedCredentialSnapshot s;
        s.accountId = id;
        s.appStoreAccountToken = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
        s.accountAccessToken = "kv_access";
        s.deviceId = "dev-1";
        s.sessionToken = "ks_" + std::string(43, 'a');
        s.deviceFingerprint = "FP";
        s.recoveryKitState = RecoveryKitPersistenceState::confirmed;
        return s;
    }

    std::shared_ptr<FakeTunnelAPIClient> api;
    std::unique_ptr<KorvelVPNStore> store;
    std::unique_ptr<NetworkPathObserver> path;
};

TEST_F(StoreBackendTest, TheScreenFollowsTheStoreAndShowsAFailedLoad)
{
    // The view is a local of the test body, so it is gone before TearDown() resets the store
    // beneath its backend.
    SupportTicketView view(std::make_shared<StoreSupportTicketBackend>(*store, *path));
    view.resize(520, 900);
    view.show();
    drainEventLoop();
    // With no account yet, the notice shows and the compose section is hidden; both turn around
    // once the account arrives.
    EXPECT_FALSE(view.accountSetupNotice()->isHidden());
    EXPECT_TRUE(view.composeSection()->isHidden());

    // The account arrives: the notice gives way and the account's tickets load (the fake service refuses).
    testAccess(*store).credentials().applySnapshot(account("kvl_A"));
    // Not loading is also true before the load has begun, so the condition waits for the failure
    // message as well.
    ASSERT_TRUE(
        runEventLoopUntil([&] { return !store->isSupportTicketsLoading.get() && store->supportThreadMessage.get(); }));
    // The store has its final values at this point; this gives the screen its turn to take them
    // over.
    drainEventLoop();
    EXPECT_TRUE(view.accountSetupNotice()->isHidden());
    EXPECT_FALSE(view.composeSection()->isHidden());
    EXPECT_EQ(store->supportThreadMessage.get(), std::string(copy().supportLoadIssue));
    // Checks the failure at each stage: the store's text, the model's flag, then the text and
    // warning symbol on screen.
    EXPECT_TRUE(view.model().state().threadFeedbackFailed);
    ASSERT_FALSE(view.threadFeedback()->isHidden());
    EXPECT_EQ(view.threadFeedback()->textLabel()->text().toStdString(), copy().supportLoadIssue);
    EXPECT_EQ(view.threadFeedback()->systemImage(), "exclamationmark.triangle.fill");
}

} // namespace
} // namespace korvel::testing
