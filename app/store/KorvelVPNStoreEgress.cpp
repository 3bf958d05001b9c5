// The exit of the next connection: the user's egress choice, the publication of the dedicated-IP and
// private-IP statuses, their resets and the region an assigned address pins.
#include "app/store/KorvelVPNStore.h"
#include "shared/credentials/DedicatedIPRuntimeRevocation.h"
#include "shared/credentials/PreferenceList.h"

#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/APIClient.h"

namespace korvel {

bool KorvelVPNStore::selectRegionForDedicatedIP(const DedicatedIPStatus& status)
{
    // More than a test: with an assignment present, it asks the catalogue to select that region.
    // Without one it returns false and leaves the selection alone.
    return status.assignment && catalogue_.selectListedRegion(status.assignment->region);
}

bool KorvelVPNStore::selectRegionForPrivateIP(const PrivateIPStatus& status)
{
    return status.assignment && catalogue_.selectListedRegion(status.assignment->region);
}

void KorvelVPNStore::applyDedicatedIPStatus(const DedicatedIPStatus& status)
{
    if ((status.schemaVersion != 1 && status.schemaVersion != 2) || status.feature != "dedicated_ip") {
        // The reset clears the notice too, so the refreshFailed notice has to be set after it.
        resetDedicatedIPState();
        dedicatedIPNotice = DedicatedIPOperationNotice::refreshFailed;
        return;
    }
    dedicatedIPStatus = status;
    if (status.mayUseDedicatedEgress()) {
        if (!hasAcceptedDedicatedIPPrivacyDisclosure.get())
            return;
        // An assignment alone does not switch the exit: dedicated must be the current mode or the
        // stored preference. The stored one matters after a relaunch, when the published mode may
        // not reflect it yet.
        if (selectedEgressMode.get() != DedicatedIPEgressMode::dedicated &&
            defaults_->string(preferences::selectedEgressMode.key) !=
                std::string(rawValue(DedicatedIPEgressMode::dedicated))) {
            return;
        }
        if (selectRegionForDedicatedIP(status)) {
            selectedEgressMode = DedicatedIPEgressMode::dedicated;
        } else {
            // Only the published mode falls back; the stored preference stays dedicated. If a
            // later status names a region that can be selected, the check above passes on the
            // preference and dedicated comes back without a new choice by the user.
            selectedEgressMode = DedicatedIPEgressMode::shared;
            dedicatedIPNotice = DedicatedIPOperationNotice::locationUnavailable;
        }
    } else if (selectedEgressMode.get() == DedicatedIPEgressMode::dedicated) {
        selectedEgressMode = DedicatedIPEgressMode::shared;
    }
}

void KorvelVPNStore::applyDedicatedIPRuntimeRevocation(const DedicatedIPRuntimeRevocation& receipt)
{
    if (dedicatedIPStatus.get()) {
        // The change is made on a copy and published in one assignment, so observers don't see the
        // releasing state without its receipt. With no status held, none is made up.
        DedicatedIPStatus releasing = *dedicatedIPStatus.get();
        releasing.state = DedicatedIPAssignmentState::releasing;
        releasing.runtimeRevocation = receipt;
        dedicatedIPStatus = releasing;
    }
    if (selectedEgressMode.get() == DedicatedIPEgressMode::dedicated)
        selectedEgressMode = DedicatedIPEgressMode::shared;
    isDedicatedIPLoading = false;
    dedicatedIPNotice = std::nullopt;
}

void KorvelVPNStore::resetDedicatedIPState()
{
    dedicatedIPStatus = std::nullopt;
    if (selectedEgressMode.get() == DedicatedIPEgressMode::dedicated)
        selectedEgressMode = DedicatedIPEgressMode::shared;
    isDedicatedIPLoading = false;
    dedicatedIPNotice = std::nullopt;
}

void KorvelVPNStore::resetPrivateIPState()
{
    // A new id orphans a refresh still in flight: after its await it finds the mismatch and
    // publishes nothing. It won't clear the loading flag either, so that is done here.
    privateIPRefreshId_ = UUID::random();
    privateIPStatus = std::nullopt;
    isPrivateIPLoading = false;
    privateIPNotice = std::nullopt;
    if (selectedEgressMode.get() == DedicatedIPEgressMode::privateIP)
        selectedEgressMode = DedicatedIPEgressMode::shared;
}

void KorvelVPNStore::selectEgressMode(DedicatedIPEgressMode mode)
{
    dedicatedIPNotice = std::nullopt;
    privateIPNotice = std::nullopt;
    switch (mode) {
    case DedicatedIPEgressMode::shared:
        selectedEgressMode = DedicatedIPEgressMode::shared;
        defaults_->set(preferences::selectedEgressMode.key, std::string(rawValue(DedicatedIPEgressMode::shared)));
        return;
    case DedicatedIPEgressMode::dedicated: {
        const auto& status = dedicatedIPStatus.get();
        // The region selection stands last because it changes the catalogue's selection; it must
        // not run before the grant and the disclosure have been checked.
        bool granted = status && status->mayUseDedicatedEgress() && hasAcceptedDedicatedIPPrivacyDisclosure.get() &&
                       selectRegionForDedicatedIP(*status);
        if (granted) {
            selectedEgressMode = DedicatedIPEgressMode::dedicated;
            defaults_->set(preferences::selectedEgressMode.key,
                           std::string(rawValue(DedicatedIPEgressMode::dedicated)));
            return;
        }
        // The stored preference is written only on a grant, so this refusal leaves the earlier one
        // in place.
        selectedEgressMode = DedicatedIPEgressMode::shared;
        dedicatedIPNotice = hasAcceptedDedicatedIPPrivacyDisclosure.get()
                                ? DedicatedIPOperationNotice::locationUnavailable
                                : DedicatedIPOperationNotice::privacyAcceptanceRequired;
        return;
    }
    case DedicatedIPEgressMode::privateIP: {
        // Unlike dedicated, this choice is kept and stored even when no usable address is known
        // yet; the user only gets a notice, and the next refresh tries the region again.
        selectedEgressMode = DedicatedIPEgressMode::privateIP;
        defaults_->set(preferences::selectedEgressMode.key, std::string(rawValue(DedicatedIPEgressMode::privateIP)));
        // The account is stored beside the mode so that the choice is restored only for the
        // account that made it. With no account the old entry is removed, or the choice would be
        // attributed to whoever made the previous one.
        if (accountId.get()) {
            defaults_->set(preferences::selectedPrivateIPAccount.key, *accountId.get());
        } else {
            defaults_->removeObject(preferences::selectedPrivateIPAccount.key);
        }
        const auto& status = privateIPStatus.get();
        if (!(status && status->mayUsePrivateEgress(Clocks::shared().wallNow()) && selectRegionForPrivateIP(*status))) {
            privateIPNotice = PrivateIPOperationNotice::locationUnavailable;
        }
        return;
    }
    }
}

bool KorvelVPNStore::storedPrivateIPChoiceMatches(const std::string& account) const
{
    return defaults_->string(preferences::selectedEgressMode.key) ==
               std::string(rawValue(DedicatedIPEgressMode::privateIP)) &&
           defaults_->string(preferences::selectedPrivateIPAccount.key) == account;
}

Task<void> KorvelVPNStore::refreshPrivateIPStatus()
{
    auto session = deviceSessionContext();
    if (!session) {
        resetPrivateIPState();
        co_return;
    }
    auto binding = accountStateRefreshBinding();
    UUID refreshId = UUID::random();
    privateIPRefreshId_ = refreshId;
    // Restores the stored choice before the request, so the mode is already private while the
    // status loads and stays so if the request fails.
    if (storedPrivateIPChoiceMatches(session->accountId))
        selectedEgressMode = DedicatedIPEgressMode::privateIP;
    isPrivateIPLoading = true;
    privateIPNotice = std::nullopt;

    std::optional<PrivateIPStatus> fetched;
    try {
        auto request = api_->fetchPrivateIPStatus(session->accountId, session->deviceId, session->sessionToken);
        fetched = co_await request;
    } catch (...) {
    }
    // A newer refresh, a reset or an account change has taken over. The loading flag is left alone
    // because it may already belong to the newer refresh.
    if (privateIPRefreshId_ != refreshId || accountStateRefreshBinding() != binding)
        co_return;

    if (!fetched) {
        privateIPStatus = std::nullopt;
        privateIPNotice = PrivateIPOperationNotice::refreshFailed;
        isPrivateIPLoading = false;
        co_return;
    }
    privateIPStatus = *fetched;
    // Evaluated again after the await: if the user switched to shared meanwhile, both the mode and
    // the stored preference say shared, and the answer does not switch it back.
    if (selectedEgressMode.get() == DedicatedIPEgressMode::privateIP ||
        storedPrivateIPChoiceMatches(session->accountId)) {
        selectedEgressMode = DedicatedIPEgressMode::privateIP;
        if (!(fetched->mayUsePrivateEgress(Clocks::shared().wallNow()) && selectRegionForPrivateIP(*fetched))) {
            privateIPNotice = PrivateIPOperationNotice::locationUnavailable;
        }
    }
    isPrivateIPLoading = false;
}

} // namespace korvel
