#include "app/views/locations/RecentAndFavoriteRegions.h"
#include "app/views/settings/TrustedWiFiEditor.h"
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/VPNController.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace korvel;

namespace {

void drain()
{
    for (int i = 0; i < 10; ++i)
        MainThreadExecutor::shared().runPending();
}

// A holder that records when it got the lock and releases when told.
Task<void> hold(ProtectionPreferenceOperationCoordinator& lock, int name, std::vector<int>& order,
                std::shared_ptr<OneShot<void>> done)
{
    co_await lock.acquire();
    order.push_back(name);
    co_await done->wait();
    lock.release();
}

TEST(ProtectionPreferenceLockTest, HoldersRunInTheOrderTheyAsked)
{
    ProtectionPreferenceOperationCoordinator lock;
    std::vector<int> order;
    std::vector<std::shared_ptr<OneShot<void>>> done;
    std::vector<Task<void>> holders;
    for (int name = 0; name < 4; ++name) {
        done.push_back(std::make_shared<OneShot<void>>());
        holders.push_back(hold(lock, name, order, done.back()));
    }
    drain();
    EXPECT_EQ(order, std::vector<int>{0});
    EXPECT_EQ(lock.waiterCount(), 3u);

    // The lock passes to the oldest waiter; one asking in between queues behind it.
    done[0]->resolve();
    auto late = std::make_shared<OneShot<void>>();
    MainThreadExecutor::shared().runPending();
    holders.push_back(hold(lock, 4, order, late));
    for (int name = 1; name < 4; ++name) {
        drain();
        EXPECT_TRUE(lock.isHeld());
        done[static_cast<std::size_t>(name)]->resolve();
    }
    drain();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(lock.isHeld()) << "free only after the last release";
    late->resolve();
    drain();
    EXPECT_FALSE(lock.isHeld());

    // A release of a free lock changes nothing; the next acquire returns at once.
    lock.release();
    EXPECT_FALSE(lock.isHeld());
    auto again = lock.acquire();
    EXPECT_TRUE(again.isReady());
    EXPECT_TRUE(lock.isHeld());
}

TEST(ProtectionSettingsTest, TheSnapshotHasTheConnectionPreferencesDefaults)
{
    platform::KeychainStores::setDataProtection(std::make_shared<platform::MemoryKeychain>());
    platform::MemoryDefaults defaults;
    KorvelCredentialStore store(KorvelCredentialStore::defaultService,
                                KorvelCredentialStore::keychain().accessibility());
    // No engine here runs the restricted network's lane: its boost is off until chosen.
    EXPECT_EQ(ProtectionSettingsSnapshot::load(defaults, store), (ProtectionSettingsSnapshot{true, false, false, ""}));

    defaults.set(preferences::autoConnect.key, std::string("no"));
    defaults.set(preferences::restrictedNetworkBoost.key, true);
    defaults.set(preferences::trustedWiFi.key, true);
    store.set(std::string("Home\nHome"), credentialitems::trustedWiFiNames.name);
    EXPECT_EQ(ProtectionSettingsSnapshot::load(defaults, store),
              (ProtectionSettingsSnapshot{true, true, true, "Home"}));
}

// With nothing stored, every reader gives the default the preference list names.
TEST(ProtectionSettingsTest, NothingStoredReadsAsThePreferenceListSays)
{
    platform::KeychainStores::setDataProtection(std::make_shared<platform::MemoryKeychain>());
    platform::MemoryDefaults defaults;
    KorvelCredentialStore store(KorvelCredentialStore::defaultService,
                                KorvelCredentialStore::keychain().accessibility());
    const auto snapshot = ProtectionSettingsSnapshot::load(defaults, store);
    EXPECT_EQ(snapshot.autoConnect, preferences::autoConnect.defaultOn());
    EXPECT_EQ(snapshot.restrictedNetworkBoost, preferences::restrictedNetworkBoost.defaultOn());
    EXPECT_EQ(snapshot.trustedWiFi, preferences::trustedWiFi.defaultOn());
    EXPECT_EQ(ProtectionSettingsSnapshot{}, snapshot);
    EXPECT_EQ(preferences::recentConnectedRegions.fallback, preferences::PreferenceDefault::empty);
    EXPECT_EQ(storedRecentConnectedRegions(defaults), "");
    EXPECT_EQ(preferences::favoriteRegions.fallback, preferences::PreferenceDefault::empty);
    EXPECT_EQ(storedFavoriteRegions(defaults), "");
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty()) << "reading wrote a default";
}

} // namespace
