/*
 * Keeps the repair record in the credential store and the connection preferences inside an
 * installed profile, and checks whether a profile agrees with given preferences. A conditional
 * write loads the record, compares it with the expected one, encodes, writes and reads back, so a
 * changed or lost record surfaces as a failure. A commit is such a write that expects the started
 * record. The profile functions are static and work on the manager passed in, without touching the
 * credential store.
 */
#include "app/vpn/ProtectionSettingsStore.h"

#include "app/vpn/VPNControllerError.h"
#include "platform/text/Text.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <utility>

namespace korvel {
namespace {

using Journal = ProtectionPreferenceRepairJournal;

constexpr const char* connectionPreferencesEntry = "connectionPreferences";

// Writes the record's text and reads it back; anything else read back is a failure.
Task<void> writeVerifiedJournalText(std::shared_ptr<const KorvelCredentialStore> credentials, std::string text)
{
    const std::string key = Journal::storageKey;
    auto writing = credentials->writeStringAsync(text, key);
    co_await writing;
    auto verifying = credentials->readStringAsync(key);
    const auto written = co_await verifying;
    if (!written || *written != text)
        throwConfigurationUnavailable();
}
} // namespace

ProtectionSettingsStore::ProtectionSettingsStore(std::shared_ptr<const KorvelCredentialStore> credentials)
    : credentials_(std::move(credentials))
{
}

// The repair journal.

Task<std::optional<ProtectionPreferenceRepairJournal>> ProtectionSettingsStore::loadRepairJournal() const
{
    // The coroutine takes its own share of the store, which keeps it alive across the waits below.
    const auto credentials = credentials_;
    const std::string key = Journal::storageKey;
    auto reading = credentials->readStringAsync(key);
    const auto stored = co_await reading;
    if (!stored)
        co_return std::nullopt;
    // What parsing or decoding throws is not caught here, so an unreadable record also stops a
    // conditional write, which loads first. The unconditional removal gets past it because it
    // never decodes.
    auto journal = Journal::decode(parseJson(*stored));
    if (journal.version == Journal::currentVersion)
        co_return journal;
    // Version 1 is the one older form that is migrated; any other version, a newer one included,
    // is refused and left as stored.
    if (journal.version != 1)
        throwConfigurationUnavailable();

    // Migrate in place, all or nothing: only over the text just read, and read back.
    auto migrated = journal;
    migrated.version = Journal::currentVersion;
    // Encoded before the second read, so a failure to encode leaves the old record untouched.
    const std::string text = migrated.storedText();
    auto rereading = credentials->readStringAsync(key);
    const auto current = co_await rereading;
    if (!current || *current != *stored)
        throwConfigurationUnavailable();
    co_await writeVerifiedJournalText(credentials, text);
    co_return migrated;
}

Task<void> ProtectionSettingsStore::writeRepairJournal(ProtectionPreferenceRepairJournal journal,
                                                       ProtectionPreferenceJournalWriteExpectation expected) const
{
    const auto credentials = credentials_;
    const std::string key = Journal::storageKey;
    auto loading = loadRepairJournal();
    const auto stored = co_await loading;
    // The load may just have migrated the record, so the expected one must be in the current form.
    // A record changed since the caller saw it ends the write here.
    if (stored != expected.journal)
        throwConfigurationUnavailable();
    std::string text;
    try {
        text = journal.storedText();
    } catch (const EncodingError&) {
        throwConfigurationUnavailable();
    }
    co_await writeVerifiedJournalText(credentials, text);
}

Task<bool> ProtectionSettingsStore::clearRepairJournal(ProtectionPreferenceRepairJournal matching) const
{
    const auto credentials = credentials_;
    const std::string key = Journal::storageKey;
    // The try spans every wait, so a failed load, removal or read-back becomes false. No record
    // and a different record give false too, and the caller cannot tell these apart.
    try {
        auto loading = loadRepairJournal();
        const auto stored = co_await loading;
        if (!stored || *stored != matching)
            co_return false;
        auto removing = credentials->deleteItemAsync(key);
        co_await removing;
        auto verifying = credentials->readStringAsync(key);
        const auto left = co_await verifying;
        co_return !left.has_value();
    } catch (...) {
        co_return false;
    }
}

Task<void> ProtectionSettingsStore::clearRepairJournal() const
{
    const auto credentials = credentials_;
    const std::string key = Journal::storageKey;
    auto removing = credentials->deleteItemAsync(key);
    co_await removing;
    auto verifying = credentials->readStringAsync(key);
    const auto left = co_await verifying;
    if (left)
        throwConfigurationUnavailable();
}

// The preferences entry of the profile and its on-demand state.

std::optional<VPNConnectionPreferences>
ProtectionSettingsStore::installedPreferences(const platform::VPNManager& target)
{
    const auto& protocol = target.protocolConfiguration;
    if (!protocol || !protocol->providerConfiguration || !protocol->providerConfiguration->is_object())
        return std::nullopt;
    const std::string* text = protocol->providerText(connectionPreferencesEntry);
    if (!text)
        return std::nullopt;
    // The entry is JSON in base64; a failure at either layer gives the same empty result as a
    // missing entry.
    const auto data = text::base64Decode(*text);
    if (!data)
        return std::nullopt;
    try {
        return decodeJson<VPNConnectionPreferences>(*data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ProtectionSettingsStore::writeInstalledPreferences(const VPNConnectionPreferences& preferences,
                                                        platform::VPNManager& target)
{
    if (!target.protocolConfiguration)
        return;
    // Encoded first, so a throw leaves the profile unchanged.
    const auto encoded = text::base64Encode(writeJsonBytes(preferences.encode()));
    // A reference, so a fresh object lands in the profile itself. An existing object keeps its
    // other entries; anything else is replaced.
    auto& configuration = target.protocolConfiguration->providerConfiguration;
    if (!configuration || !configuration->is_object())
        configuration = JsonValue::object();
    (*configuration)[connectionPreferencesEntry] = encoded;
}

bool ProtectionSettingsStore::onDemandStateMatches(const platform::VPNManager& target,
                                                   const VPNConnectionPreferences& preferences, bool manualSuppression,
                                                   bool onDemandIntentActive)
{
    // Suppression overrides everything. Without it, auto-connect alone is enough, while the kill
    // switch counts only together with the intent: kill switch on, auto-connect off and no intent
    // expects on-demand to be off.
    const bool expected =
        !manualSuppression && (preferences.autoConnect || (preferences.killSwitch && onDemandIntentActive));
    if (target.isOnDemandEnabled != expected)
        return false;
    // A missing rule list counts as an empty one. With on-demand off, a leftover rule is a
    // mismatch.
    const auto rules = target.onDemandRules.value_or(std::vector<platform::OnDemandRule>{});
    if (!expected)
        return rules.empty();
    // Positions are checked: disconnect on the trusted names first, then connect. Trusted Wi-Fi
    // switched on with no names calls for the single connect rule below.
    if (preferences.trustedWiFi && !preferences.trustedWiFiNames.empty()) {
        return rules.size() == 2 && rules[0].action == platform::OnDemandRuleAction::disconnect &&
               rules[0].interfaceTypeMatch == platform::OnDemandInterfaceType::wiFi &&
               rules[0].ssidMatch == preferences.trustedWiFiNames &&
               rules[1].action == platform::OnDemandRuleAction::connect;
    }
    return rules.size() == 1 && rules[0].action == platform::OnDemandRuleAction::connect;
}

bool ProtectionSettingsStore::installedStateMatches(const platform::VPNManager& target,
                                                    const VPNConnectionPreferences& preferences, bool manualSuppression,
                                                    bool onDemandIntentActive)
{
    // A missing or unreadable entry is an empty optional, which never equals the preferences, so
    // the on-demand state is then not examined.
    return installedPreferences(target) == preferences &&
           onDemandStateMatches(target, preferences, manualSuppression, onDemandIntentActive);
}

Task<ProtectionPreferenceRepairJournal>
ProtectionSettingsStore::commitRepairJournal(ProtectionPreferenceRepairJournal started) const
{
    auto committed = started;
    // A started record of generation 4 is stored as 5, committed. Because the started record is
    // the expectation, the write fails if another has taken its place.
    committed.generation = started.generation + 1;
    committed.phase = Journal::Phase::committed;
    auto writing = writeRepairJournal(committed, ProtectionPreferenceJournalWriteExpectation::stored(started));
    co_await writing;
    co_return committed;
}

} // namespace korvel
