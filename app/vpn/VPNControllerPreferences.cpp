/*
 * Brings protection settings into the installed tunnel profile in such a way that an interrupted
 * change can be undone later. persistProtectionPreferences stores a journal with the old
 * preferences, saves and checks the profile, marks the journal committed and removes it. A journal
 * left behind is settled by performProtectionPreferenceRepair, either before the next change or
 * from a background task. protectionPreferenceOperationCoordinator is the lock around both, and
 * the repair expects its caller to hold it. applyProtectionSettings sits on top and adds the
 * reconnect, with a return to the old preferences if that fails.
 */
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/TrustedWiFiNames.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/text/Text.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PreferenceList.h"

#include <QPointer>

#include <array>
#include <chrono>

namespace korvel {
namespace {

using Journal = ProtectionPreferenceRepairJournal;

// The reader and the writer of the profile's entry share this key; a profile saved under another
// one would count as having no preferences.
constexpr const char* connectionPreferencesEntry = "connectionPreferences";

[[noreturn]] void configurationUnavailable()
{
    throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
}

// Writes the record's text and reads it back; anything else read back is a failure.
Task<void> writeVerifiedJournalText(std::shared_ptr<const KorvelCredentialStore> credentials, std::string text)
{
    const std::string key = Journal::storageKey;
    auto writing = credentials->writeStringAsync(text, key);
    co_await writing;
    auto verifying = credentials->readStringAsync(key);
    const auto written = co_await verifying;
    if (!written || *written != text)
        configurationUnavailable();
}

// The background repair's waits before each of its attempts.
constexpr std::array<Duration, 4> repairAttemptDelays{std::chrono::seconds(5), std::chrono::seconds(15),
                                                      std::chrono::seconds(30), std::chrono::seconds(60)};

} // namespace

Task<void> VPNController::runProtectionPreferenceRepairTask(QPointer<VPNController> controller, CancellationToken token)
{
    // The waits add up, so without other delays the attempts come about 5, 20, 50 and 110 seconds
    // after the start.
    for (const auto delay : repairAttemptDelays) {
        // A cancelled wait throws and ends the task; whoever cancelled it clears the field.
        auto waiting = Clocks::shared().sleep(delay, ClockKind::continuous, token);
        co_await waiting;
        if (!controller || token.isCancelled())
            co_return;
        // An account change that owns the tunnel costs this attempt, and the loop moves on to the
        // next, longer wait.
        if (controller->accountLifecycleTunnelOwner.get())
            continue;
        auto& lock = controller->protectionPreferenceOperationCoordinator;
        auto acquiring = lock.acquire();
        co_await acquiring;
        // An account change may have taken the tunnel, and cancelled this task, while it waited for the lock.
        if (!controller)
            co_return;
        // The lock is held from here on, so each way out has to release it, except where the
        // controller is gone and its lock with it.
        if (token.isCancelled()) {
            controller->protectionPreferenceOperationCoordinator.release();
            co_return;
        }
        if (controller->accountLifecycleTunnelOwner.get()) {
            controller->protectionPreferenceOperationCoordinator.release();
            continue;
        }
        // A repair that fails asks for a new background task itself. That request does nothing
        // while this task's handle is still valid, so the next attempt is left to this loop.
        auto repairing = controller->performProtectionPreferenceRepair();
        const bool repaired = co_await repairing;
        if (!controller)
            co_return;
        controller->protectionPreferenceOperationCoordinator.release();
        if (repaired) {
            // A cancelled task leaves the field alone, because it may already hold the handle of a
            // newer task.
            if (!token.isCancelled())
                controller->protectionPreferenceRepairTask = TaskHandle();
            co_return;
        }
    }
    // After the last attempt the handle is emptied as well, or a later failure could not schedule
    // another round.
    if (controller && !token.isCancelled())
        controller->protectionPreferenceRepairTask = TaskHandle();
}

VPNConnectionPreferences VPNController::loadConnectionPreferences() const
{
    VPNConnectionPreferences preferences;
    // Where no stored boolean is found, the preference takes its default.
    preferences.autoConnect =
        storedBooleanPreference(*platform_.defaults, autoConnectKey).value_or(preferences::autoConnect.defaultOn());
    preferences.restrictedNetworkBoost =
        storedBooleanPreference(*platform_.defaults, restrictedNetworkBoostKey).value_or(restrictedNetworkBoostDefault);
    preferences.trustedWiFi =
        storedBooleanPreference(*platform_.defaults, trustedWiFiKey).value_or(preferences::trustedWiFi.defaultOn());
    // These two are not read from storage and are on in each result of this method. The branches
    // for a kill switch that is off therefore matter for preferences from another source, such as
    // the profile's entry or the journal.
    preferences.killSwitch = true;
    preferences.dnsLeakProtection = true;
    preferences.trustedWiFiNames =
        decodeTrustedWiFiNames(loadTrustedWiFiNamesStorage(*platform_.defaults, *platform_.credentials));
    return preferences;
}

bool VPNController::shouldAutoConnect(const VPNConnectionPreferences& preferences) const
{
    if (!preferences.autoConnect)
        return false;
    if (platform_.defaults->boolValue(manualOnDemandSuppressionKey))
        return false;
    // A list of trusted networks holds the app back from connecting by itself, whichever network
    // is in use; the on-demand rules are what tell the networks apart. Trusted Wi-Fi on with one
    // name gives false, and on with an empty list gives true.
    return !(preferences.trustedWiFi && !preferences.trustedWiFiNames.empty());
}

// The key has three readings. Absent means no intent was recorded, false means the tunnel is
// wanted, and true means it is suppressed by hand. Testing the value alone would take an absent
// key for a wanted tunnel.
bool VPNController::isOnDemandIntentActive() const
{
    return platform_.defaults->object(manualOnDemandSuppressionKey).has_value() &&
           !platform_.defaults->boolValue(manualOnDemandSuppressionKey);
}

std::vector<platform::OnDemandRule> VPNController::makeOnDemandRules(bool trustedWiFi,
                                                                     const std::vector<std::string>& trustedWiFiNames)
{
    std::vector<platform::OnDemandRule> rules;
    // The disconnect rule has to come first: rules are matched in order, and a general connect
    // rule before it would win on the trusted networks too. With no names there is no such rule,
    // as it would not be limited to certain networks.
    if (trustedWiFi && !trustedWiFiNames.empty())
        rules.push_back(
            {platform::OnDemandRuleAction::disconnect, platform::OnDemandInterfaceType::wiFi, trustedWiFiNames});
    rules.push_back(platform::OnDemandRule::connect());
    return rules;
}

// Changes only the object in memory; the caller must save and reload it. Suppression goes first
// and overrules all preferences, then automatic connect, then the kill switch, which turns
// on-demand on only with an active intent. With automatic connect off and the kill switch on, an
// absent suppression key leaves on-demand off and a stored false turns it on. onDemandStateMatches
// repeats this logic and has to change along with it.
void VPNController::configureOnDemand(platform::VPNManager& target, const VPNConnectionPreferences& preferences) const
{
    const auto rules = makeOnDemandRules(preferences.trustedWiFi, preferences.trustedWiFiNames);
    if (platform_.defaults->boolValue(manualOnDemandSuppressionKey)) {
        target.isOnDemandEnabled = false;
        target.onDemandRules = std::vector<platform::OnDemandRule>{};
    } else if (preferences.autoConnect) {
        target.isOnDemandEnabled = true;
        target.onDemandRules = rules;
    } else if (preferences.killSwitch) {
        const bool intent = isOnDemandIntentActive();
        target.isOnDemandEnabled = intent;
        target.onDemandRules = intent ? rules : std::vector<platform::OnDemandRule>{};
    } else {
        target.isOnDemandEnabled = false;
        target.onDemandRules = std::vector<platform::OnDemandRule>{};
    }
}

Task<void> VPNController::disableOnDemand(std::shared_ptr<platform::VPNManager> target)
{
    co_await MainThreadYield{};
    target->isOnDemandEnabled = false;
    target->onDemandRules = std::vector<platform::OnDemandRule>{};
    co_await save(target);
    // The reload replaces the values just set with the stored ones, so the test below judges what
    // was saved and not what was asked for.
    co_await reload(target);
    // An absent rule list counts as empty.
    if (target->isOnDemandEnabled || (target->onDemandRules && !target->onDemandRules->empty()))
        throw VPNControllerError(VPNControllerError::Case::onDemandSuppressionFailed);
}

// co_return of a member would move it out (the task's return_value moves what it is given): return copies.
Task<std::shared_ptr<platform::VPNManager>> VPNController::loadManager()
{
    co_await MainThreadYield{};
    if (manager)
        co_return std::shared_ptr<platform::VPNManager>(manager);
    auto managers = co_await loadAllManagers();
    // Another call may have filled the cache while this one waited.
    if (manager)
        co_return std::shared_ptr<platform::VPNManager>(manager);
    // Only a profile of the tunnel host is the controller's: another provider's profile is not ours to drive.
    for (auto& candidate : managers) {
        // A null protocol is skipped before its identifier is read.
        const auto& protocol = candidate->protocolConfiguration;
        if (!protocol || protocol->providerBundleIdentifier != tunnelBundleIdentifier)
            continue;
        // No wait lies between the second look at the cache and this assignment, so two
        // overlapping calls cannot cache different objects. Observation starts here, once for the
        // profile that is cached.
        manager = candidate;
        observeStatus(manager);
        co_return candidate;
    }
    // A missing profile is not remembered, so the next call searches again and can find one
    // installed since.
    co_return std::shared_ptr<platform::VPNManager>();
}

// The repair journal.

Task<std::optional<ProtectionPreferenceRepairJournal>> VPNController::loadProtectionPreferenceRepairJournal()
{
    // The local copy of the pointer keeps the store at hand across the waits.
    const auto credentials = platform_.credentials;
    const std::string key = Journal::storageKey;
    auto reading = credentials->readStringAsync(key);
    const auto stored = co_await reading;
    if (!stored)
        co_return std::nullopt;
    auto journal = Journal::decode(parseJson(*stored));
    if (journal.version == Journal::currentVersion)
        co_return journal;
    // Only version 1 can be migrated. Another unknown version is refused and its text stays in the
    // store, as overwriting it could lose the record of an unfinished change.
    if (journal.version != 1)
        configurationUnavailable();

    // Migrate in place, all or nothing: only over the text just read, and read back.
    auto migrated = journal;
    migrated.version = Journal::currentVersion;
    const std::string text = migrated.storedText();
    auto rereading = credentials->readStringAsync(key);
    const auto current = co_await rereading;
    // The text is read a second time just before the write. If it changed or vanished since the
    // first read, the migration gives up instead of replacing a record it has not seen.
    if (!current || *current != *stored)
        configurationUnavailable();
    co_await writeVerifiedJournalText(credentials, text);
    co_return migrated;
}

Task<void> VPNController::writeProtectionPreferenceRepairJournal(ProtectionPreferenceRepairJournal journal,
                                                                 ProtectionPreferenceJournalWriteExpectation expected)
{
    const auto credentials = platform_.credentials;
    const std::string key = Journal::storageKey;
    auto loading = loadProtectionPreferenceRepairJournal();
    const auto stored = co_await loading;
    // The stored record must be the one the caller expects: none when a change starts, the started
    // record when it is committed. On a mismatch the write is refused and the record found there
    // stays.
    if (stored != expected.journal)
        configurationUnavailable();
    std::string text;
    try {
        text = journal.storedText();
    } catch (const EncodingError&) {
        configurationUnavailable();
    }
    co_await writeVerifiedJournalText(credentials, text);
}

// Answers false instead of throwing, so callers can schedule a repair. False covers a record that
// differs, a failed read or deletion, and also a record that is already gone; in that last case
// the next repair finds no journal and succeeds.
Task<bool> VPNController::clearProtectionPreferenceRepairJournal(ProtectionPreferenceRepairJournal matching)
{
    const auto credentials = platform_.credentials;
    const std::string key = Journal::storageKey;
    try {
        auto loading = loadProtectionPreferenceRepairJournal();
        const auto stored = co_await loading;
        if (!stored || *stored != matching)
            co_return false;
        auto removing = credentials->deleteItemAsync(key);
        co_await removing;
        auto verifying = credentials->readStringAsync(key);
        const auto left = co_await verifying;
        // Only an empty read after the deletion counts as cleared.
        co_return !left.has_value();
    } catch (...) {
        co_return false;
    }
}

// Removes the record whatever it holds, unlike the overload that compares first, and reports a
// leftover by throwing. The pending flag is lowered only once the read shows nothing left.
Task<void> VPNController::clearProtectionPreferenceRepairJournal()
{
    const auto credentials = platform_.credentials;
    const std::string key = Journal::storageKey;
    auto removing = credentials->deleteItemAsync(key);
    co_await removing;
    auto verifying = credentials->readStringAsync(key);
    const auto left = co_await verifying;
    if (left)
        configurationUnavailable();
    protectionPreferenceRepairPending = false;
}

// The preferences entry of the profile and its on-demand state.

std::optional<VPNConnectionPreferences>
VPNController::installedConnectionPreferences(const platform::VPNManager& target)
{
    // The entry is JSON in base64 text. A missing protocol, entry or configuration and text that
    // does not decode all give no value, so callers cannot tell these apart.
    // applyProtectionSettingsInFlight then refuses the change, since it would have nothing to
    // return to.
    const auto& protocol = target.protocolConfiguration;
    if (!protocol || !protocol->providerConfiguration || !protocol->providerConfiguration->is_object())
        return std::nullopt;
    const std::string* text = protocol->providerText(connectionPreferencesEntry);
    if (!text)
        return std::nullopt;
    const auto data = text::base64Decode(*text);
    if (!data)
        return std::nullopt;
    try {
        return decodeJson<VPNConnectionPreferences>(*data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void VPNController::writeInstalledConnectionPreferences(const VPNConnectionPreferences& preferences,
                                                        platform::VPNManager& target) const
{
    if (!target.protocolConfiguration)
        return;
    const auto encoded = text::base64Encode(writeJsonBytes(preferences.encode()));
    auto& configuration = target.protocolConfiguration->providerConfiguration;
    // Only a missing configuration, or one that is no object, is replaced by an empty object.
    // Otherwise the other entries stay and just this one is written.
    if (!configuration || !configuration->is_object())
        configuration = JsonValue::object();
    (*configuration)[connectionPreferencesEntry] = encoded;
}

bool VPNController::onDemandStateMatches(const platform::VPNManager& target,
                                         const VPNConnectionPreferences& preferences) const
{
    const bool suppressed = platform_.defaults->boolValue(manualOnDemandSuppressionKey);
    // The same decision as in configureOnDemand, worked out again from the present suppression
    // flag. If the flag changes between the save and this check, the profile no longer matches.
    const bool expected =
        !suppressed && (preferences.autoConnect || (preferences.killSwitch && isOnDemandIntentActive()));
    if (target.isOnDemandEnabled != expected)
        return false;
    const auto rules = target.onDemandRules.value_or(std::vector<platform::OnDemandRule>{});
    // Disabled on-demand with rules left in the list is still a mismatch. An absent list counts as
    // empty.
    if (!expected)
        return rules.empty();
    if (preferences.trustedWiFi && !preferences.trustedWiFiNames.empty()) {
        // The names must match in the same order, and the disconnect rule must stand before the
        // connect rule. Preferences with two trusted names still expect two rules in all, as the
        // names share one.
        return rules.size() == 2 && rules[0].action == platform::OnDemandRuleAction::disconnect &&
               rules[0].interfaceTypeMatch == platform::OnDemandInterfaceType::wiFi &&
               rules[0].ssidMatch == preferences.trustedWiFiNames &&
               rules[1].action == platform::OnDemandRuleAction::connect;
    }
    return rules.size() == 1 && rules[0].action == platform::OnDemandRuleAction::connect;
}

bool VPNController::installedProtectionStateMatches(const platform::VPNManager& target,
                                                    const VPNConnectionPreferences& preferences) const
{
    // A profile without a readable entry fails the first comparison, because an empty optional
    // does not equal a value.
    return installedConnectionPreferences(target) == preferences && onDemandStateMatches(target, preferences);
}

Task<bool> VPNController::applyConnectionPreferences(VPNConnectionPreferences preferences,
                                                     std::shared_ptr<platform::VPNManager> target)
{
    try {
        // The reload comes first to drop edits that a failed save may have left in the object. The
        // method thus starts from the stored profile, which the rollback and the repair depend on.
        auto reloading = reload(target);
        co_await reloading;
        configureOnDemand(*target, preferences);
        writeInstalledConnectionPreferences(preferences, *target);
        auto saving = save(target);
        co_await saving;
        auto verifying = reload(target);
        co_await verifying;
    } catch (...) {
        // Failures become false, so callers have one answer for a step that threw and for a
        // profile that does not match.
        co_return false;
    }
    co_return installedProtectionStateMatches(*target, preferences);
}

// The repair.

Task<bool> VPNController::performProtectionPreferenceRepair()
{
    std::optional<Journal> journal;
    bool unreadable = false;
    try {
        auto loading = loadProtectionPreferenceRepairJournal();
        journal = co_await loading;
    } catch (...) {
        unreadable = true;
    }
    if (unreadable) {
        // A journal that cannot be read may still describe an unfinished change, so it stays in
        // place and is tried again later.
        protectionPreferenceRepairPending = true;
        scheduleProtectionPreferenceRepairIfNeeded();
        co_return false;
    }
    // No journal means no change is outstanding, which counts as a successful repair.
    if (!journal) {
        protectionPreferenceRepairPending = false;
        co_return true;
    }
    // This phase means the change did not reach its commit, for example because the app ended
    // between saving the profile and marking the journal. The profile may hold the old or the new
    // preferences, so the old ones are written in either case. Doing this twice gives the same
    // result, which lets a failed repair start over.
    if (journal->phase == Journal::Phase::rollbackRequired) {
        protectionPreferenceRepairPending = true;
        std::shared_ptr<platform::VPNManager> target;
        try {
            auto loading = loadManager();
            target = co_await loading;
        } catch (...) {
            target = nullptr;
        }
        // A failed load and a missing profile are handled alike: the journal stays, because the
        // old preferences could not be put back.
        if (!target) {
            scheduleProtectionPreferenceRepairIfNeeded();
            co_return false;
        }
        auto restoring = applyConnectionPreferences(journal->previousPreferences, target);
        if (!co_await restoring) {
            scheduleProtectionPreferenceRepairIfNeeded();
            co_return false;
        }
    }
    // A committed change is trusted as it is: only its record goes.
    auto clearing = clearProtectionPreferenceRepairJournal(*journal);
    // The removal compares with the record read above, so a journal replaced meanwhile is not
    // deleted. If it fails after a rollback, the next attempt repeats the rollback before it tries
    // again.
    if (!co_await clearing) {
        protectionPreferenceRepairPending = true;
        scheduleProtectionPreferenceRepairIfNeeded();
        co_return false;
    }
    protectionPreferenceRepairPending = false;
    co_return true;
}

void VPNController::scheduleProtectionPreferenceRepairIfNeeded()
{
    if (accountLifecycleTunnelOwner.get())
        return;
    // A valid handle means a round of attempts is under way. A second task beside it would only
    // compete for the lock.
    if (protectionPreferenceRepairTask.isValid())
        return;
    QPointer<VPNController> self(this);
    protectionPreferenceRepairTask = TaskHandle::start(
        [self](CancellationToken token) { return runProtectionPreferenceRepairTask(self, std::move(token)); });
}

Task<bool> VPNController::repairProtectionPreferencesIfNeeded()
{
    if (accountLifecycleTunnelOwner.get())
        co_return false;
    auto acquiring = protectionPreferenceOperationCoordinator.acquire();
    co_await acquiring;
    // No repair runs while an account change owns the tunnel, also when it took it while this one waited.
    if (accountLifecycleTunnelOwner.get()) {
        protectionPreferenceOperationCoordinator.release();
        co_return false;
    }
    bool repaired = false;
    try {
        auto repairing = performProtectionPreferenceRepair();
        repaired = co_await repairing;
    } catch (...) {
        // The failure ends here so that the release below is reached; a lock kept after an
        // exception would block later changes and repairs.
        repaired = false;
    }
    protectionPreferenceOperationCoordinator.release();
    co_return repaired;
}

} // namespace korvel

namespace korvel {

// Applying protection settings.

Task<ProtectionPreferenceRepairJournal>
VPNController::commitProtectionPreferenceRepairJournal(ProtectionPreferenceRepairJournal started)
{
    auto committed = started;
    // The generation goes from 1 to 2 with the phase, so the committed record differs from the
    // started one in both. The caller needs the returned record, because the removal compares the
    // whole of it.
    committed.generation = started.generation + 1;
    committed.phase = Journal::Phase::committed;
    auto writing =
        writeProtectionPreferenceRepairJournal(committed, ProtectionPreferenceJournalWriteExpectation::stored(started));
    co_await writing;
    co_return committed;
}

Task<ProtectionPreferencePersistenceOutcome>
VPNController::persistProtectionPreferences(VPNConnectionPreferences next, VPNConnectionPreferences current,
                                            std::shared_ptr<platform::VPNManager> target)
{
    using Outcome = ProtectionPreferencePersistenceOutcome;
    auto acquiring = protectionPreferenceOperationCoordinator.acquire();
    // The lock is held until the outcome is known. The steps that may throw sit inside try blocks,
    // so that both ways out get to a release.
    co_await acquiring;

    Journal started;
    started.version = Journal::currentVersion;
    started.id = UUID::random();
    started.generation = 1;
    started.phase = Journal::Phase::rollbackRequired;
    // The old preferences go into the journal before the profile is changed. They are all a later
    // repair has to work with if the app ends halfway.
    started.previousPreferences = current;
    bool startedJournal = true;
    try {
        auto writing =
            writeProtectionPreferenceRepairJournal(started, ProtectionPreferenceJournalWriteExpectation::empty());
        co_await writing;
    } catch (...) {
        startedJournal = false;
    }
    // The profile has not been touched yet, so there is nothing to undo.
    if (!startedJournal) {
        protectionPreferenceRepairPending = false;
        protectionPreferenceOperationCoordinator.release();
        co_return Outcome::notStarted;
    }

    std::optional<Journal> committed;
    try {
        configureOnDemand(*target, next);
        writeInstalledConnectionPreferences(next, *target);
        auto saving = save(target);
        co_await saving;
        auto reloading = reload(target);
        co_await reloading;
        // The commit waits for a profile that was reloaded and found to match. Committing earlier
        // would make a repair after a crash keep settings that were not checked.
        if (!installedProtectionStateMatches(*target, next))
            throw ProtectionPreferencePersistenceError(ProtectionPreferencePersistenceError::Case::verificationFailed);
        auto committing = commitProtectionPreferenceRepairJournal(started);
        committed = co_await committing;
    } catch (...) {
        // A failed commit ends here as well, so a profile that was saved and matched is still
        // taken back to the old preferences.
        committed.reset();
    }

    Outcome outcome;
    if (committed) {
        auto clearing = clearProtectionPreferenceRepairJournal(*committed);
        if (co_await clearing) {
            protectionPreferenceRepairPending = false;
            outcome = Outcome::committed;
        } else {
            // The new preferences stand even though the journal could not be removed. The repair
            // finds it committed and deletes it without changing the profile.
            protectionPreferenceRepairPending = true;
            scheduleProtectionPreferenceRepairIfNeeded();
            outcome = Outcome::committedRepairPending;
        }
    } else {
        auto restoring = applyConnectionPreferences(current, target);
        bool rolledBack = co_await restoring;
        if (rolledBack) {
            // The journal goes only after the old preferences are back and verified. The other
            // order would lose the record that a repair needs if the restore failed.
            auto clearing = clearProtectionPreferenceRepairJournal(started);
            rolledBack = co_await clearing;
        }
        if (rolledBack) {
            protectionPreferenceRepairPending = false;
            outcome = Outcome::rolledBack;
        } else {
            protectionPreferenceRepairPending = true;
            scheduleProtectionPreferenceRepairIfNeeded();
            outcome = Outcome::rollbackRepairPending;
        }
    }
    protectionPreferenceOperationCoordinator.release();
    co_return outcome;
}

// Takes the tunnel down while a reconnect is to follow. The long form also ends a pause and clears
// what is known about the running connection. The short form serves the second stop of a failed
// reconnect, where the first one has already done that.
Task<void> VPNController::stopForProtectionReconnect(bool shortForm)
{
    if (!shortForm)
        clearPause();
    // The new generation is handed to the suppression with the lease, so the stop carries its own
    // number and can be told from a later command.
    const std::uint64_t generation = ++onDemandIntentGeneration;
    platform_.defaults->set(manualOnDemandSuppressionKey, true);
    state = ConnectionState::disconnecting();
    if (!shortForm) {
        runtimeSnapshot = std::nullopt;
        shouldShowPlanForLastError = false;
        disconnectWasRequested = true;
        connectionStartedAt.reset();
        pendingTunnelSignal.reset();
    }
    // The lease is taken out of leases_ and moved into the stop, so it is no longer the active
    // lease while the tunnel goes down.
    auto lease = leases_.takeActiveLease();
    // A tunnel with the new (or, in the rollback, the previous) preferences follows at once: the kill switch
    // keeps blocking in between, and a connect that gives up lifts it with its own plain stop.
    auto enforcing = enforceOnDemandSuppression(ConnectionState::disconnected(), generation, std::move(lease),
                                                platform::TunnelStopKind::replacing);
    co_await enforcing;
}

Task<ProtectionPreferenceApplyResult>
VPNController::applyProtectionSettings(bool pendingRuntimeReconnect, std::optional<VPNRegion> region,
                                       std::vector<VPNRegion> availableRegions, std::optional<std::string> accountId,
                                       std::optional<std::string> deviceId, std::optional<std::string> sessionToken)
{
    const auto kind = state.get().kind;
    const bool changingState =
        kind == ConnectionState::Kind::connecting || kind == ConnectionState::Kind::disconnecting;
    // A tunnel in the middle of a change refuses only a request that needs a reconnect; without
    // one the settings may still be saved. Another command in flight refuses both.
    if (accountLifecycleTunnelOwner.get() || (pendingRuntimeReconnect && changingState) || connectionCommandInFlight)
        co_return ProtectionPreferenceApplyResult::failed;
    // Set before the first wait, so that a second call arriving meanwhile is turned away. The
    // catch below makes sure the flag is lowered again after a failure.
    connectionCommandInFlight = true;
    // Remembered from the state at the start, because the stop further down changes it.
    const bool wasConnected = kind == ConnectionState::Kind::connected;
    ProtectionPreferenceApplyResult result = ProtectionPreferenceApplyResult::failed;
    try {
        auto applying = applyProtectionSettingsInFlight(pendingRuntimeReconnect, wasConnected, std::move(region),
                                                        std::move(availableRegions), std::move(accountId),
                                                        std::move(deviceId), std::move(sessionToken));
        result = co_await applying;
    } catch (...) {
        result = ProtectionPreferenceApplyResult::failed;
    }
    connectionCommandInFlight = false;
    co_return result;
}

Task<ProtectionPreferenceApplyResult> VPNController::applyProtectionSettingsInFlight(
    bool pendingRuntimeReconnect, bool wasConnected, std::optional<VPNRegion> region,
    std::vector<VPNRegion> availableRegions, std::optional<std::string> accountId, std::optional<std::string> deviceId,
    std::optional<std::string> sessionToken)
{
    using Result = ProtectionPreferenceApplyResult;
    using Outcome = ProtectionPreferencePersistenceOutcome;
    // The settings screen stored the new values before it asked.
    const VPNConnectionPreferences next = loadConnectionPreferences();

    // A leftover journal is settled first. It would make the new change fail at its first write,
    // and its rollback could later overwrite the new preferences.
    auto repairing = repairProtectionPreferencesIfNeeded();
    if (!co_await repairing)
        co_return Result::failed;

    std::shared_ptr<platform::VPNManager> target;
    try {
        auto loading = loadManager();
        target = co_await loading;
    } catch (...) {
        co_return Result::failed;
    }
    // Without a profile the next connect reads the preferences itself; a running tunnel cannot be reached.
    if (!target)
        co_return wasConnected ? Result::failed : Result::applied;

    // The old values come from the profile, because the stored settings already hold the new ones.
    const auto previous = installedConnectionPreferences(*target);
    if (!previous)
        co_return Result::failed;
    auto persisting = persistProtectionPreferences(next, *previous, target);
    const Outcome outcome = co_await persisting;
    // Both of these outcomes mean that the new preferences are installed; they differ only in
    // whether the journal is gone.
    if (outcome != Outcome::committed && outcome != Outcome::committedRepairPending)
        co_return Result::failed;
    if (!pendingRuntimeReconnect || !wasConnected)
        co_return Result::applied;
    if (outcome == Outcome::committedRepairPending) {
        // The journal is cleared before the reconnect, since the way back below has to write one
        // of its own and needs the store empty.
        auto repairingAgain = repairProtectionPreferencesIfNeeded();
        if (!co_await repairingAgain)
            co_return Result::appliedReconnectPending;
    }
    // Without a region or the account data no connect can be made. The settings stay installed and
    // the running tunnel is left as it is.
    if (!region || !accountId || !deviceId || !sessionToken)
        co_return Result::appliedReconnectPending;
    // Chosen before the stop, so that later changes to activeRegion do not matter. The region the
    // tunnel really used goes before the requested one.
    const VPNRegion rollbackRegion = activeRegion.get() ? *activeRegion.get() : *region;

    auto stopping = stopForProtectionReconnect(false);
    co_await stopping;
    // The connect is tried only after a stop that ended as plainly disconnected. Another state,
    // such as an error, goes straight to the way back.
    if (state.get() == ConnectionState::disconnected()) {
        // The rollback's tunnel follows a failure at once: the connect leaves the kill switch blocking.
        auto connecting = connect(*region, availableRegions, accountId, deviceId, sessionToken, next, std::nullopt, {},
                                  platform::TunnelStopKind::replacing);
        if (co_await connecting)
            co_return Result::reconnected;
    }

    // The reconnect with the new preferences failed: put the profile back to those it had before. Every way
    // out without the rollback's connect lifts the kill switch the replacing stops left, as a user's stop, and
    // reports a failure: the tunnel is down and nothing waits for a reconnect.
    const auto installed = installedConnectionPreferences(*target);
    if (!installed) {
        liftKillSwitchWithoutTunnel();
        co_return Result::failed;
    }
    // The roles are swapped here: the old preferences are the ones to install, and those now in
    // the profile are what a failure of this step returns to.
    auto restoring = persistProtectionPreferences(*previous, *installed, target);
    const Outcome rollback = co_await restoring;
    if (rollback != Outcome::committed && rollback != Outcome::committedRepairPending) {
        liftKillSwitchWithoutTunnel();
        co_return Result::failed;
    }
    if (rollback == Outcome::committedRepairPending) {
        // The old preferences are in the profile already. If only the journal cannot be cleared,
        // the answer is still rolledBack, but no connect is tried.
        auto repairingRollback = repairProtectionPreferencesIfNeeded();
        if (!co_await repairingRollback) {
            liftKillSwitchWithoutTunnel();
            co_return Result::rolledBack;
        }
    }

    auto synchronising = restoreInstalledTunnel();
    co_await synchronising;
    // If restoreInstalledTunnel leaves another state than disconnected, one more stop follows in
    // its short form. A state that is still different after it ends the attempt without a connect.
    if (state.get() != ConnectionState::disconnected()) {
        auto stoppingAgain = stopForProtectionReconnect(true);
        co_await stoppingAgain;
    }
    if (state.get() != ConnectionState::disconnected()) {
        liftKillSwitchWithoutTunnel();
        co_return Result::rolledBack;
    }
    // Connects with the old preferences and the old region and gives no stop kind, so a failure
    // here uses the default one and not the replacing stop of the first attempt.
    auto reconnecting =
        connect(rollbackRegion, availableRegions, accountId, deviceId, sessionToken, *previous, std::nullopt);
    co_await reconnecting;
    // The answer is the same whether this connect succeeds or not: it says that the old
    // preferences are back, not that the tunnel is up.
    co_return Result::rolledBack;
}

} // namespace korvel
