/*
 * Builds the account, region, exit, support and deletion parts around one shared publisher and
 * joins them into a single store. The parts reach each other through references and through small
 * callbacks into accountState_, which is built after them. Once all exist, the constructor body
 * relays the publisher's signals as the store's own and tells the credentials what to forget or
 * restore around an account change. The remaining methods derive answers from the parts' current
 * state and change nothing.
 */
#include "app/store/KorvelVPNStore.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/KorvelCredentialStore.h"

namespace korvel {

namespace {

// An empty string counts as absent here, so both nullopt and "" give false.
bool isPresent(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

// Each callback holds its own copy of the shared pointer, so the credential store lives as long as
// the journal storage can call it. Writing takes the value first and the key second; both are
// strings, so the compiler would not notice a swap.
SupportRequestIdempotencyJournalStorage supportJournals(std::shared_ptr<const KorvelCredentialStore> store)
{
    return SupportRequestIdempotencyJournalStorage{
        [store](const std::string& key) { return store->readString(key); },
        [store](const std::string& value, const std::string& key) { store->writeString(value, key); },
        [store](const std::string& key) { store->deleteItem(key); },
    };
}

} // namespace

// Members are built in the order the class declares them, not the order of this list. exits_
// therefore exists when catalogue_ asks it for regionRule(), but gets a catalogue_ that is not yet
// built, and the callbacks hold the address of an accountState_ still to come. A part must only
// store these in its constructor, not use them. api_ is declared last, so moving from api there
// leaves the earlier uses intact.
KorvelVPNStore::KorvelVPNStore(std::shared_ptr<APIClient> api, std::shared_ptr<platform::UserDefaults> defaults,
                               std::shared_ptr<const KorvelCredentialStore> credentialStore,
                               std::shared_ptr<DedicatedIPCredentialLifecycle> dedicatedIPCredentialLifecycle)
    : coordinator_(CommercialOperationCoordinator::shared()), notices_(publisher_, defaults),
      credentials_(publisher_, coordinator_, defaults, credentialStore), accountValues_(publisher_, credentials_),
      localData_(publisher_, notices_, defaults, credentialStore),
      support_(
          publisher_, credentials_, accountValues_, [state = &accountState_] { return state->refreshServiceStatus(); },
          notices_, api, supportJournals(credentialStore)),
      diagnostics_(publisher_, credentials_, accountValues_, catalogue_, api),
      exits_(publisher_, credentials_, coordinator_, catalogue_, api, defaults,
             dedicatedIPCredentialLifecycle ? std::move(dedicatedIPCredentialLifecycle)
                                            : std::make_shared<DedicatedIPCredentialLifecycle>(api)),
      catalogue_(
          publisher_, credentials_, accountValues_,
          RegionCatalogue::FollowUps{
              .refreshed = [state = &accountState_](
                               AccountStateRefreshBinding binding) { return state->catalogueRefreshed(binding); },
              .replaced = [exits = &exits_] { exits->catalogueChanged(); },
          },
          exits_.regionRule(), api),
      accountSwitch_(
          publisher_, credentials_, support_, accountValues_,
          AccountSwitch::AccountRuns{
              .restoreCredentials = [state = &accountState_] { return state->awaitRestoredCredentials(); },
              .adoptSignedIn =
                  [state = &accountState_](const PersistedCredentialBundle& bundle, SignedInAccountState signedIn) {
                      state->adoptSignedInAccount(bundle, std::move(signedIn));
                  },
          },
          notices_, api, platformName, deviceName),
      deletion_(
          publisher_,
          AccountDeletion::Rooms{
              .credentials = credentials_,
              .account = accountValues_,
              .localData = localData_,
              .notices = notices_,
              .support = support_,
              .exits = exits_,
              .accountSwitch = accountSwitch_,
          },
          AccountDeletion::Replacement{
              .moveTo =
                  [state = &accountState_](PersistedAccountDeletionJournal journal, CommercialOperationLease lease) {
                      return state->moveToReplacementAccount(std::move(journal), lease);
                  },
              .refresh = [state = &accountState_](
                             CommercialOperationLease lease) { return state->refreshAccountScopedState(lease); },
          },
          api, AccountDeletionRefundActionStorage::credentialStore(*credentialStore)),
      creation_(credentials_, accountSwitch_, accountValues_, coordinator_, api, platformName, deviceName),
      accountState_(accountValues_, credentials_, notices_, coordinator_, api, defaults,
                    AccountState::Parts{catalogue_, exits_, diagnostics_, creation_, deletion_, accountSwitch_},
                    platformName),
      api_(std::move(api))
{
    // Screens watch the store: a part's change is the store's.
    connect(&publisher_, &ObservableObject::objectWillChange, this, &ObservableObject::objectWillChange);
    // Both signals need relaying: a watcher that rereads the state on didChange would otherwise
    // miss the parts' changes.
    connect(&publisher_, &ObservableObject::didChange, this, &ObservableObject::didChange);
    // Installed only in the body because the callbacks reach parts declared after credentials_,
    // which do not exist while credentials_ is being built.
    credentials_.setApplication(CredentialApplication{
        .accountChanging =
            [this](bool restoredBefore) {
                // At the first application after launch the stored egress choice is still the restored account's.
                if (restoredBefore)
                    exits_.forgetStoredChoice();
                // Runs whatever restoredBefore says. With false, only these two calls happen, so
                // the stored egress choice survives for accountApplied to bring back; with true,
                // it was already dropped above.
                support_.forgetAccount();
                exits_.forgetAccount();
                // Another account's region preference is not this one's.
                if (restoredBefore)
                    catalogue_.forgetKeptChoice();
            },
        .accountApplied =
            [this](const std::optional<std::string>& account) {
                // Without an account there is nobody to restore the choice for, and the egress
                // stays as accountChanging left it.
                if (account)
                    exits_.restoreStoredChoice(*account);
            },
        .generationChanging = [this] { exits_.dropPrivateIPRefresh(); },
        .bundleApplied = [this](bool journalPresent) { deletion_.credentialsApplied(journalPresent); },
    });
}

// Members go in reverse order, so accountState_ is gone before the parts that hold its address;
// their destructors must not call back into it.
KorvelVPNStore::~KorvelVPNStore() = default;

// ---- Computed state ----

bool KorvelVPNStore::isConnectionActionBlocked() const
{
    if (isLoading.get() || isAccountRestoreInFlight.get())
        return true;
    auto deletion = accountDeletionState.get();
    // Only these two running states block here; a deletion in another state still blocks below
    // while its journal exists.
    if (deletion == AccountDeletionState::deleting || deletion == AccountDeletionState::cleaning)
        return true;
    if (requiresAccountSwitchResolution() || hasPendingAccountDeletion())
        return true;
    // Stricter than hasDeviceSession(): a device ID of "" passes there but blocks a connect here.
    if (!isPresent(accountId.get()) || !isPresent(deviceId.get()) || !isPresent(credentials_.sessionToken()))
        return true;
    if (!catalogue_.hasConnectableRegion())
        return true;
    const auto& release = clientRelease.get();
    // An unknown release blocks neither here nor in the next check, so a connect need not wait for
    // release information.
    if (release && release->updateRequired)
        return true;
    if (release && !release->runtimeConnectionReady())
        return true;
    return false;
}

bool KorvelVPNStore::requiresAccountSwitchResolution() const
{
    return credentials_.requiresSwitchResolution();
}

bool KorvelVPNStore::hasPendingAccountDeletion() const
{
    // The journal's mere presence counts, whatever stage it records.
    return credentials_.deletionJournal().has_value();
}

bool KorvelVPNStore::hasDeviceSession() const
{
    return deviceId.get() && credentials_.sessionToken();
}

} // namespace korvel
