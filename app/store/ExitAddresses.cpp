// The exit of the next connection: the user's egress choice and the privacy acceptance, the publication of the
// dedicated-IP and private-IP statuses, their resets, the region an assigned address pins, and what the store tells
// the part of account changes and catalogues.
#include "app/store/ExitAddresses.h"
#include "shared/credentials/DedicatedIPRuntimeRevocation.h"
#include "shared/credentials/PreferenceList.h"

#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/ExitAddressStatusAPI.h"

namespace korvel {

namespace {

// Works for both status types because it reads nothing but the assignment's region. Gives a copy
// of the listed entry, or none when the address has no assignment or the catalogue doesn't list
// its region.
template <class Status>
std::optional<VPNRegion> assignedRegionIn(const std::vector<VPNRegion>& regions, const Status& status)
{
    if (!status.assignment)
        return std::nullopt;
    for (const auto& region : regions) {
        if (region.id == status.assignment->region)
            return region;
    }
    return std::nullopt;
}

} // namespace

// The mode starts as shared and no stored egress choice is read here. A private choice comes back
// through restoreStoredChoice() or refreshPrivateIPStatus(), a dedicated one through
// applyDedicatedIPStatus() once a status grants it.
ExitAddresses::ExitAddresses(ObservableObject& publisher, const AccountCredentials& credentials,
                             CommercialOperationCoordinator& coordinator, RegionCatalogue& catalogue,
                             std::shared_ptr<ExitAddressStatusAPI> api,
                             std::shared_ptr<platform::UserDefaults> defaults,
                             std::shared_ptr<DedicatedIPCredentialLifecycle> lifecycle)
    : dedicatedIPStatus(&publisher, "dedicatedIPStatus"), privateIPStatus(&publisher, "privateIPStatus"),
      isPrivateIPLoading(&publisher, "isPrivateIPLoading", false), privateIPNotice(&publisher, "privateIPNotice"),
      selectedEgressMode(&publisher, "selectedEgressMode", DedicatedIPEgressMode::shared),
      isDedicatedIPLoading(&publisher, "isDedicatedIPLoading", false),
      dedicatedIPNotice(&publisher, "dedicatedIPNotice"),
      hasAcceptedDedicatedIPPrivacyDisclosure(&publisher, "hasAcceptedDedicatedIPPrivacyDisclosure", false),
      credentials_(credentials), coordinator_(coordinator), catalogue_(catalogue), api_(std::move(api)),
      defaults_(std::move(defaults)), lifecycle_(std::move(lifecycle)), privateIPRefreshId_(UUID::random())
{
    hasAcceptedDedicatedIPPrivacyDisclosure =
        defaults_->boolValue(preferences::dedicatedIPPrivacyDisclosureAccepted.key);
}

ExitAddresses::~ExitAddresses() = default;

// Dedicated and private modes must pass their own checks first and then the region check below
// them. The private answer depends on the wall clock, so it can change without any published value
// changing.
bool ExitAddresses::isSelectedEgressUsable() const
{
    switch (selectedEgressMode.get()) {
    case DedicatedIPEgressMode::shared:
        return true;
    case DedicatedIPEgressMode::dedicated:
        if (!dedicatedIPStatus.get() || !dedicatedIPStatus.get()->mayUseDedicatedEgress() ||
            !hasAcceptedDedicatedIPPrivacyDisclosure.get()) {
            return false;
        }
        break;
    case DedicatedIPEgressMode::privateIP:
        if (!privateIPStatus.get() || !privateIPStatus.get()->mayUsePrivateEgress(Clocks::shared().wallNow())) {
            return false;
        }
        break;
    }
    // A usable address isn't enough: with the address assigned in one region and another selected
    // in the catalogue, the answer is false.
    auto pinned = egressPinnedRegion();
    return pinned && catalogue_.selectedRegion.get().id == *pinned;
}

// Records the acceptance but selects nothing. Dedicated egress follows from a later
// selectEgressMode() or, when it is the stored choice, from the next applied status that grants
// it.
void ExitAddresses::acceptDedicatedIPPrivacyDisclosure()
{
    hasAcceptedDedicatedIPPrivacyDisclosure = true;
    defaults_->set(preferences::dedicatedIPPrivacyDisclosureAccepted.key, true);
    dedicatedIPNotice = std::nullopt;
}

bool ExitAddresses::selectRegionForDedicatedIP(const DedicatedIPStatus& status)
{
    auto region = assignedRegionIn(catalogue_.regions.get(), status);
    if (!region)
        return false;
    catalogue_.selectListedRegion(region->id);
    return true;
}

bool ExitAddresses::selectRegionForPrivateIP(const PrivateIPStatus& status)
{
    auto region = assignedRegionIn(catalogue_.regions.get(), status);
    if (!region)
        return false;
    catalogue_.selectListedRegion(region->id);
    return true;
}

void ExitAddresses::applyDedicatedIPStatus(const DedicatedIPStatus& status)
{
    // A status of another schema or feature isn't interpreted at all, and the published one is
    // dropped too. The reset clears the notice, so the notice has to be set after it.
    if ((status.schemaVersion != 1 && status.schemaVersion != 2) || status.feature != "dedicated_ip") {
        resetDedicatedIPState();
        dedicatedIPNotice = DedicatedIPOperationNotice::refreshFailed;
        return;
    }
    // Published before the mode changes, because regionRule_ reads the pinned region from this
    // value.
    dedicatedIPStatus = status;
    if (status.mayUseDedicatedEgress()) {
        if (!hasAcceptedDedicatedIPPrivacyDisclosure.get())
            return;
        // A grant by itself doesn't switch the exit. With shared selected and shared stored the
        // method stops here; with shared selected but dedicated stored, as after a restart, it
        // goes on and selects the address again.
        if (selectedEgressMode.get() != DedicatedIPEgressMode::dedicated &&
            defaults_->string(preferences::selectedEgressMode.key) !=
                std::string(rawValue(DedicatedIPEgressMode::dedicated))) {
            return;
        }
        if (selectRegionForDedicatedIP(status)) {
            selectedEgressMode = DedicatedIPEgressMode::dedicated;
        } else {
            selectedEgressMode = DedicatedIPEgressMode::shared;
            dedicatedIPNotice = DedicatedIPOperationNotice::locationUnavailable;
        }
    } else if (selectedEgressMode.get() == DedicatedIPEgressMode::dedicated) {
        // The stored choice isn't touched, so a later status that grants the address can select it
        // again.
        selectedEgressMode = DedicatedIPEgressMode::shared;
    }
}

void ExitAddresses::applyDedicatedIPRuntimeRevocation(const DedicatedIPRuntimeRevocation& receipt)
{
    if (dedicatedIPStatus.get()) {
        // Keeps the other fields of the published status, such as the assignment, and changes the
        // state and the receipt. With no status published, just the mode, busy flag and notice are
        // set.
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

void ExitAddresses::resetDedicatedIPState()
{
    dedicatedIPStatus = std::nullopt;
    if (selectedEgressMode.get() == DedicatedIPEgressMode::dedicated)
        selectedEgressMode = DedicatedIPEgressMode::shared;
    isDedicatedIPLoading = false;
    dedicatedIPNotice = std::nullopt;
}

void ExitAddresses::resetPrivateIPState()
{
    // A new id makes a refresh that is still awaiting its answer stale; without it the old answer
    // would bring the status back after the reset.
    privateIPRefreshId_ = UUID::random();
    privateIPStatus = std::nullopt;
    isPrivateIPLoading = false;
    privateIPNotice = std::nullopt;
    if (selectedEgressMode.get() == DedicatedIPEgressMode::privateIP)
        selectedEgressMode = DedicatedIPEgressMode::shared;
}

// Shared and private choices are stored whatever the address's status; a dedicated choice is
// stored once it is granted. A refused dedicated choice ends in shared and leaves the stored value
// alone.
void ExitAddresses::selectEgressMode(DedicatedIPEgressMode mode)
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
        // The region selection comes last because it changes the catalogue: a missing status,
        // grant or acceptance must not move the person's region.
        bool granted = status && status->mayUseDedicatedEgress() && hasAcceptedDedicatedIPPrivacyDisclosure.get() &&
                       selectRegionForDedicatedIP(*status);
        if (granted) {
            selectedEgressMode = DedicatedIPEgressMode::dedicated;
            defaults_->set(preferences::selectedEgressMode.key,
                           std::string(rawValue(DedicatedIPEgressMode::dedicated)));
            return;
        }
        selectedEgressMode = DedicatedIPEgressMode::shared;
        dedicatedIPNotice = hasAcceptedDedicatedIPPrivacyDisclosure.get()
                                ? DedicatedIPOperationNotice::locationUnavailable
                                : DedicatedIPOperationNotice::privacyAcceptanceRequired;
        return;
    }
    case DedicatedIPEgressMode::privateIP: {
        selectedEgressMode = DedicatedIPEgressMode::privateIP;
        defaults_->set(preferences::selectedEgressMode.key, std::string(rawValue(DedicatedIPEgressMode::privateIP)));
        // The stored choice counts for this account alone. Without an account the key is removed,
        // so an id stored earlier can't be matched with the new choice.
        if (auto account = credentials_.accountId.get()) {
            defaults_->set(preferences::selectedPrivateIPAccount.key, *account);
        } else {
            defaults_->removeObject(preferences::selectedPrivateIPAccount.key);
        }
        const auto& status = privateIPStatus.get();
        // The private mode stays selected even if the address can't be used yet;
        // isSelectedEgressUsable() answers false until the status and the region fit.
        if (!(status && status->mayUsePrivateEgress(Clocks::shared().wallNow()) && selectRegionForPrivateIP(*status))) {
            privateIPNotice = PrivateIPOperationNotice::locationUnavailable;
        }
        return;
    }
    }
}

bool ExitAddresses::storedPrivateIPChoiceMatches(const std::string& account) const
{
    return defaults_->string(preferences::selectedEgressMode.key) ==
               std::string(rawValue(DedicatedIPEgressMode::privateIP)) &&
           defaults_->string(preferences::selectedPrivateIPAccount.key) == account;
}

Task<void> ExitAddresses::refreshPrivateIPStatus()
{
    auto session = credentials_.deviceSession();
    if (!session) {
        resetPrivateIPState();
        co_return;
    }
    auto binding = credentials_.refreshBinding();
    UUID refreshId = UUID::random();
    // Example: refresh A stores its id, then B stores another while A waits. A's answer finds a
    // foreign id and is dropped, whichever of the two answers first.
    privateIPRefreshId_ = refreshId;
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
    // Leaves the busy flag alone, as it may belong to a newer refresh.
    if (privateIPRefreshId_ != refreshId || credentials_.refreshBinding() != binding)
        co_return;

    if (!fetched) {
        privateIPStatus = std::nullopt;
        privateIPNotice = PrivateIPOperationNotice::refreshFailed;
        isPrivateIPLoading = false;
        co_return;
    }
    privateIPStatus = *fetched;
    // If the person picked shared during the request, both the mode and the stored value are
    // shared, so the status is published and the mode stays.
    if (selectedEgressMode.get() == DedicatedIPEgressMode::privateIP ||
        storedPrivateIPChoiceMatches(session->accountId)) {
        selectedEgressMode = DedicatedIPEgressMode::privateIP;
        if (!(fetched->mayUsePrivateEgress(Clocks::shared().wallNow()) && selectRegionForPrivateIP(*fetched))) {
            privateIPNotice = PrivateIPOperationNotice::locationUnavailable;
        }
    }
    isPrivateIPLoading = false;
}

// ---- What the store tells the part ----

void ExitAddresses::forgetAccount()
{
    resetDedicatedIPState();
    resetPrivateIPState();
}

void ExitAddresses::forgetStoredChoice()
{
    defaults_->removeObject(preferences::selectedEgressMode.key);
    defaults_->removeObject(preferences::selectedPrivateIPAccount.key);
}

// Restores the mode without touching the region. The region follows when a usable status arrives
// or a catalogue is published.
void ExitAddresses::restoreStoredChoice(const std::string& accountId)
{
    if (storedPrivateIPChoiceMatches(accountId))
        selectedEgressMode = DedicatedIPEgressMode::privateIP;
}

// Unlike resetPrivateIPState() this keeps the status, mode and notice. The busy flag is cleared
// here because the stale refresh returns without doing so.
void ExitAddresses::dropPrivateIPRefresh()
{
    privateIPRefreshId_ = UUID::random();
    isPrivateIPLoading = false;
}

void ExitAddresses::catalogueChanged()
{
    if (selectedEgressMode.get() == DedicatedIPEgressMode::dedicated && dedicatedIPStatus.get()) {
        if (!selectRegionForDedicatedIP(*dedicatedIPStatus.get())) {
            selectedEgressMode = DedicatedIPEgressMode::shared;
            dedicatedIPNotice = DedicatedIPOperationNotice::locationUnavailable;
        }
    }
    // Private mode is kept when its region is missing, so a later catalogue that lists it can
    // select the region and remove the notice.
    if (selectedEgressMode.get() == DedicatedIPEgressMode::privateIP) {
        const auto& status = privateIPStatus.get();
        if (status && status->mayUsePrivateEgress(Clocks::shared().wallNow()) && selectRegionForPrivateIP(*status)) {
            privateIPNotice = std::nullopt;
        } else {
            privateIPNotice = PrivateIPOperationNotice::locationUnavailable;
        }
    }
}

} // namespace korvel
