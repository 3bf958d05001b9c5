#pragma once

#include "app/views/settings/SettingsBackend.h"
#include "app/views/settings/TrustedWiFiEditor.h"
#include "platform/concurrency/OneShot.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace korvel::test {

inline VPNRegion settingsRegion(VPNRegionCode code, const char* city, const char* country)
{
    return VPNRegion(code, city, country, NodeStatus::healthy, 20, 4, 4);
}

// The store and the controller as the settings screen sees them, every value set by the test. A call to the
// controller is recorded with the preferences stored at that moment and held open until the test answers it.
class FakeSettingsBackend final : public SettingsBackend {
public:
    struct ApplyCall {
        bool reconnect = false;
        VPNRegion region;
        // The stored switches and names when the call was made.
        ProtectionSettingsSnapshot stored;
        OneShot<ProtectionPreferenceApplyResult> answer;
    };

    FakeSettingsBackend(platform::UserDefaults& defaults, const KorvelCredentialStore& store)
        : defaults_(defaults), store_(store)
    {
        sync.selectedRegion = settingsRegion(VPNRegionCode::tokyo, "Tokyo", "JP");
        sync.regions = {sync.selectedRegion, settingsRegion(VPNRegionCode::london, "London", "GB")};
        screen.accountId = "acct";
        screen.accountAuthenticated = true;
    }

    SettingsScreenValues values() const override { return screen; }
    SettingsSyncInputs syncInputs() const override { return sync; }

    Task<ProtectionPreferenceApplyResult> applyProtectionSettings(bool reconnect, VPNRegion region,
                                                                  std::vector<VPNRegion>) override
    {
        auto call = std::make_shared<ApplyCall>(
            ApplyCall{reconnect, std::move(region), ProtectionSettingsSnapshot::load(defaults_, store_), {}});
        calls.push_back(call);
        auto wait = call->answer.wait();
        co_return co_await wait;
    }

    Task<void> deleteAccount() override
    {
        log.push_back("deleteAccount");
        if (deletionGate) {
            auto wait = deletionGate->wait();
            co_await wait;
        }
        screen.accountDeletionState = deletionOutcome;
        emit changed();
    }

    Task<void> retryAccountDeletion() override
    {
        log.push_back("retryAccountDeletion");
        if (afterRetry)
            afterRetry();
        co_return;
    }

    Task<void> reloadAccountDeletionRefundAction() override
    {
        log.push_back("reloadAccountDeletionRefundAction");
        co_return;
    }

    platform::UserDefaults& defaults() const override { return defaults_; }
    const KorvelCredentialStore& credentialStore() const override { return store_; }

    // Sets values and tells the screen, as the store and the controller do when they publish.
    void publish(const std::function<void(SettingsScreenValues&)>& change)
    {
        change(screen);
        emit changed();
    }

    SettingsScreenValues screen;
    SettingsSyncInputs sync;
    std::vector<std::shared_ptr<ApplyCall>> calls;
    std::vector<std::string> log;
    AccountDeletionState deletionOutcome = AccountDeletionState::succeeded;
    std::optional<OneShot<void>> deletionGate;
    std::function<void()> afterRetry;

private:
    platform::UserDefaults& defaults_;
    const KorvelCredentialStore& store_;
};

// Standard defaults and the data-protection keychain in memory, virtual time, and a fake backend over them.
class SettingsTest : public AppViewTest {
protected:
    void SetUp() override
    {
        AppViewTest::SetUp();
        platform::KeychainStores::setDataProtection(keychain);
        backend = std::make_shared<FakeSettingsBackend>(*defaults, store);
    }

    ManualClocks& clocks() const { return scopedClocks_.clocks(); }
    std::optional<std::string> storedNames() const { return store.string(credentialitems::trustedWiFiNames.name); }

    std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
    KorvelCredentialStore store{KorvelCredentialStore::defaultService,
                                KorvelCredentialStore::keychain().accessibility()};
    std::shared_ptr<FakeSettingsBackend> backend;

private:
    ScopedManualClocks scopedClocks_;
};

} // namespace korvel::test
