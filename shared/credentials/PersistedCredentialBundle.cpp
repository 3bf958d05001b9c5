/*
 * Converts the account's credential record between C++ structs and JSON text, and judges whether
 * its parts agree. Decoding runs from the text through the bundle into the snapshot and journals,
 * and encoding goes back the same way, so key names and phase strings have to match on both sides.
 * Decoding checks shape and known words; the rules across fields sit in isValidCredentialBundle,
 * which a caller has to run as a separate step. The nested decoders throw on bad input, and
 * decodeCredentialBundle turns that into nullopt.
 */
#include "shared/credentials/PersistedCredentialBundle.h"

#include "platform/text/Text.h"

namespace korvel {

namespace {

// Does not return, so a decoder can use its parsed value straight after the check that calls this.
[[noreturn]] void unknownText(std::string_view key, const std::string& text)
{
    throw DecodingError(DecodingError::Case::dataCorrupted, std::string(key), "Unknown value \"" + text + "\"");
}

bool nonEmpty(const std::optional<std::string>& s)
{
    return s && !s->empty();
}

// An absent action fits. A present one has to pass its own check and hold at most 64 receipt
// references, so 64 pass and 65 fail.
bool refundActionFits(const std::optional<AccountDeletionAppStoreRefundAction>& action)
{
    return !action || (action->isValid() && action->receiptReferences.size() <= 64);
}

} // namespace

std::string rawValue(RecoveryKitPersistenceState state)
{
    switch (state) {
    case RecoveryKitPersistenceState::missing:
        return "missing";
    case RecoveryKitPersistenceState::pending:
        return "pending";
    case RecoveryKitPersistenceState::confirmed:
        return "confirmed";
    }
    return {};
}

// Matching is exact and case-sensitive, so "Pending" gives nullopt, which the snapshot decoder
// turns into an error. The legacy form below takes an unknown word as missing instead.
std::optional<RecoveryKitPersistenceState> recoveryKitPersistenceStateFromRawValue(std::string_view text)
{
    if (text == "missing")
        return RecoveryKitPersistenceState::missing;
    if (text == "pending")
        return RecoveryKitPersistenceState::pending;
    if (text == "confirmed")
        return RecoveryKitPersistenceState::confirmed;
    return std::nullopt;
}

RecoveryKitPersistenceState recoveryKitPersistenceStateFromLegacyValue(const std::optional<std::string>& legacyValue)
{
    if (!legacyValue)
        return RecoveryKitPersistenceState::missing;
    if (*legacyValue == "1" || *legacyValue == "pending")
        return RecoveryKitPersistenceState::pending;
    if (*legacyValue == "confirmed")
        return RecoveryKitPersistenceState::confirmed;
    return RecoveryKitPersistenceState::missing;
}

std::string rawValue(PersistedAccountSwitchJournal::Phase phase)
{
    // A value other than registeringTargetDevice is written as credentialsCommitted, so a third
    // phase would need its own branch both here and in decode.
    return phase == PersistedAccountSwitchJournal::Phase::registeringTargetDevice ? "registeringTargetDevice"
                                                                                  : "credentialsCommitted";
}

std::string rawValue(PersistedAccountDeletionJournal::Phase phase)
{
    switch (phase) {
    case PersistedAccountDeletionJournal::Phase::remoteDeletionPending:
        return "remoteDeletionPending";
    case PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending:
        return "deletedAccountCleanupPending";
    case PersistedAccountDeletionJournal::Phase::replacementEstablished:
        return "replacementEstablished";
    }
    return {};
}

bool PersistedCredentialSnapshot::isValid() const
{
    // Without an account, nothing that hangs on one may remain. deviceFingerprint is not tested in
    // this function, so it may stay behind when there is no account.
    if (!accountId) {
        return !appStoreAccountToken && !accountAccessToken && !deviceId && !sessionToken &&
               recoveryKitState == RecoveryKitPersistenceState::missing && !tunnelResetRequired;
    }
    if (accountId->empty() || !appStoreAccountToken || !UUID::fromString(*appStoreAccountToken))
        return false;
    // With a device, a session token is needed and the access token is optional. Without one it is
    // the reverse: a session token is refused and a non-empty access token is required. So
    // deviceId "d1" with no session token fails even when an access token is present.
    if (deviceId)
        return !deviceId->empty() && nonEmpty(sessionToken);
    return !sessionToken && nonEmpty(accountAccessToken);
}

PersistedCredentialSnapshot PersistedCredentialSnapshot::decode(const JsonValue& value)
{
    // Absent credentials are accepted here, but the recovery-kit state and the reset flag have to
    // be present; encode writes both unconditionally.
    JsonObjectReader r(value);
    PersistedCredentialSnapshot s;
    s.accountId = r.optional<std::string>("accountId");
    s.appStoreAccountToken = r.optional<std::string>("appStoreAccountToken");
    s.accountAccessToken = r.optional<std::string>("accountAccessToken");
    s.deviceId = r.optional<std::string>("deviceId");
    s.sessionToken = r.optional<std::string>("sessionToken");
    s.deviceFingerprint = r.optional<std::string>("deviceFingerprint");
    std::string state = r.required<std::string>("recoveryKitState");
    auto parsed = recoveryKitPersistenceStateFromRawValue(state);
    if (!parsed)
        unknownText("recoveryKitState", state);
    s.recoveryKitState = *parsed;
    s.tunnelResetRequired = r.required<bool>("tunnelResetRequired");
    return s;
}

JsonValue PersistedCredentialSnapshot::encode() const
{
    return JsonObjectWriter()
        .setIfPresent("accountId", accountId)
        .setIfPresent("appStoreAccountToken", appStoreAccountToken)
        .setIfPresent("accountAccessToken", accountAccessToken)
        .setIfPresent("deviceId", deviceId)
        .setIfPresent("sessionToken", sessionToken)
        .setIfPresent("deviceFingerprint", deviceFingerprint)
        .set("recoveryKitState", rawValue(recoveryKitState))
        .set("tunnelResetRequired", tunnelResetRequired)
        .take();
}

PersistedAccountSwitchJournal PersistedAccountSwitchJournal::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    PersistedAccountSwitchJournal j;
    std::string phase = r.required<std::string>("phase");
    if (phase == "registeringTargetDevice")
        j.phase = Phase::registeringTargetDevice;
    else if (phase == "credentialsCommitted")
        j.phase = Phase::credentialsCommitted;
    else
        unknownText("phase", phase);
    j.targetAccountId = r.required<std::string>("targetAccountId");
    j.targetAccountAccessToken = r.optional<std::string>("targetAccountAccessToken");
    j.pendingDeviceSessionToken = r.optional<std::string>("pendingDeviceSessionToken");
    j.deviceFingerprint = r.optional<std::string>("deviceFingerprint");
    j.platform = r.optional<std::string>("platform");
    j.deviceName = r.optional<std::string>("deviceName");
    // Read by hand because this decoder also takes a date strategy, which has to equal the one
    // encode uses, or stored dates would be read as other moments. An absent key and an explicit
    // null both leave the field empty. The error is rethrown through prefixed so that it carries
    // the outer key.
    if (const JsonValue* cleanup = r.find("tunnelCleanup"); cleanup && !cleanup->is_null()) {
        try {
            j.tunnelCleanup = AccountSwitchTunnelCleanup::decode(*cleanup, JsonDateStrategy::secondsSinceReferenceDate);
        } catch (const DecodingError& e) {
            throw e.prefixed("tunnelCleanup");
        }
    }
    return j;
}

JsonValue PersistedAccountSwitchJournal::encode() const
{
    JsonObjectWriter w;
    w.set("phase", rawValue(phase))
        .set("targetAccountId", targetAccountId)
        .setIfPresent("targetAccountAccessToken", targetAccountAccessToken)
        .setIfPresent("pendingDeviceSessionToken", pendingDeviceSessionToken)
        .setIfPresent("deviceFingerprint", deviceFingerprint)
        .setIfPresent("platform", platform)
        .setIfPresent("deviceName", deviceName);
    if (tunnelCleanup)
        w.set("tunnelCleanup", tunnelCleanup->encode(JsonDateStrategy::secondsSinceReferenceDate));
    return w.take();
}

PersistedAccountDeletionJournal PersistedAccountDeletionJournal::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    PersistedAccountDeletionJournal j;
    std::string id = r.required<std::string>("id");
    auto uuid = UUID::fromString(id);
    if (!uuid)
        throw DecodingError(DecodingError::Case::dataCorrupted, "id",
                            "Attempted to decode UUID from invalid UUID string.");
    j.id = *uuid;
    j.generation = r.required<std::uint64_t>("generation");
    std::string phase = r.required<std::string>("phase");
    if (phase == "remoteDeletionPending")
        j.phase = Phase::remoteDeletionPending;
    else if (phase == "deletedAccountCleanupPending")
        j.phase = Phase::deletedAccountCleanupPending;
    else if (phase == "replacementEstablished")
        j.phase = Phase::replacementEstablished;
    else
        unknownText("phase", phase);
    j.deletedAccountId = r.required<std::string>("deletedAccountId");
    j.replacementAccountId = r.optional<std::string>("replacementAccountId");
    j.appStoreRefundAction = r.optional<AccountDeletionAppStoreRefundAction>("appStoreRefundAction");
    return j;
}

JsonValue PersistedAccountDeletionJournal::encode() const
{
    return JsonObjectWriter()
        .set("id", id.uuidString())
        .set("generation", generation)
        .set("phase", rawValue(phase))
        .set("deletedAccountId", deletedAccountId)
        .setIfPresent("replacementAccountId", replacementAccountId)
        .setIfPresent("appStoreRefundAction", appStoreRefundAction)
        .take();
}

PersistedCredentialBundle PersistedCredentialBundle::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    PersistedCredentialBundle b;
    b.version = r.required<std::int64_t>("version");
    // A record without this key is still readable, whereas a deletion journal without its own
    // generation fails to decode.
    b.generation = r.value<std::uint64_t>("generation", 0);
    b.snapshot = r.required<PersistedCredentialSnapshot>("snapshot");
    b.pendingAccountCreation = r.optional<AccountCreationBinding>("pendingAccountCreation");
    b.accountSwitchJournal = r.optional<PersistedAccountSwitchJournal>("accountSwitchJournal");
    b.accountDeletionJournal = r.optional<PersistedAccountDeletionJournal>("accountDeletionJournal");
    return b;
}

JsonValue PersistedCredentialBundle::encode() const
{
    return JsonObjectWriter()
        .set("version", version)
        .set("generation", generation)
        .set("snapshot", snapshot)
        .setIfPresent("pendingAccountCreation", pendingAccountCreation)
        .setIfPresent("accountSwitchJournal", accountSwitchJournal)
        .setIfPresent("accountDeletionJournal", accountDeletionJournal)
        .take();
}

std::optional<std::string> canonicalCredentialBundleJSON(const PersistedCredentialBundle& bundle)
{
    try {
        JsonWriteOptions options;
        // Sorted keys make the text independent of the order of the set calls in encode, so equal
        // bundles give equal text and can be compared as strings.
        options.sortedKeys = true;
        std::string text = writeJson(bundle.encode(), options);
        if (!text::isValidUtf8(text))
            return std::nullopt;
        return text;
    } catch (const KorvelError&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<PersistedCredentialBundle> decodeCredentialBundle(std::string_view text)
{
    try {
        auto bundle = PersistedCredentialBundle::decode(parseJson(text));
        // A record of another version with the same fields decodes without complaint, so the
        // number needs its own check. One whose required fields changed fails earlier, in decode.
        // Both end as nullopt, and the caller can't tell them apart.
        if (bundle.version != 1)
            return std::nullopt;
        return bundle;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isValidCredentialBundle(const PersistedCredentialBundle& bundle)
{
    // Taken together, the rules below let tunnelResetRequired be true only with a switch journal
    // in the credentialsCommitted phase; the other accepting paths require it to be false.
    const auto& s = bundle.snapshot;
    if (bundle.version != 1 || !s.isValid())
        return false;

    // A pending creation excludes a current account and a switch. It may overlap with a deletion,
    // but just in the cleanup phase and with no replacement named. This branch decides the result,
    // so the checks further down are not reached.
    if (const auto& creation = bundle.pendingAccountCreation) {
        if (!creation->isValid() || s.accountId || bundle.accountSwitchJournal || s.tunnelResetRequired)
            return false;
        if (const auto& d = bundle.accountDeletionJournal) {
            return d->phase == PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending &&
                   !d->replacementAccountId && refundActionFits(d->appStoreRefundAction);
        }
        return true;
    }

    if (const auto& d = bundle.accountDeletionJournal) {
        if (d->deletedAccountId.empty() || d->generation == 0)
            return false;
        if (!refundActionFits(d->appStoreRefundAction))
            return false;
        switch (d->phase) {
        case PersistedAccountDeletionJournal::Phase::remoteDeletionPending:
            if (d->replacementAccountId || d->appStoreRefundAction)
                return false;
            // In this phase the snapshot still has to be the account being deleted, with its
            // access token. An absent accountId compares unequal to the text, so it fails too.
            if (s.accountId != d->deletedAccountId || !nonEmpty(s.accountAccessToken))
                return false;
            break;
        case PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending:
            if (d->replacementAccountId)
                return false;
            break;
        case PersistedAccountDeletionJournal::Phase::replacementEstablished:
            // With deleted account "a" and replacement "b", the snapshot has to be "b" and hold a
            // device and a session token. A replacement "a" is refused.
            if (!nonEmpty(d->replacementAccountId) || *d->replacementAccountId == d->deletedAccountId)
                return false;
            if (s.accountId != d->replacementAccountId || !nonEmpty(s.deviceId) || !nonEmpty(s.sessionToken)) {
                return false;
            }
            break;
        }
    }

    // A deletion journal that passed does not end the function: the switch rules apply to the same
    // bundle as well.
    const auto& journal = bundle.accountSwitchJournal;
    if (!journal)
        return !s.tunnelResetRequired;
    // Once committed, the snapshot already names the target, and the reset flag and the cleanup
    // record have to be present together.
    if (journal->phase == PersistedAccountSwitchJournal::Phase::credentialsCommitted) {
        return s.tunnelResetRequired && s.accountId == journal->targetAccountId && journal->tunnelCleanup.has_value();
    }
    // Before the commit, neither the reset flag nor the cleanup record may be set, and the
    // target's details have to be filled in. The session token is "ks_" plus 32 to 128 characters,
    // 35 to 131 in all, matched over its whole length, so a trailing space fails.
    return !s.tunnelResetRequired && !journal->tunnelCleanup && !journal->targetAccountId.empty() &&
           nonEmpty(journal->targetAccountAccessToken) && nonEmpty(journal->deviceFingerprint) &&
           (journal->platform == "ios" || journal->platform == "macos") && nonEmpty(journal->deviceName) &&
           journal->pendingDeviceSessionToken &&
           text::matchesWholeRegex(*journal->pendingDeviceSessionToken, "ks_[A-Za-z0-9_-]{32,128}");
}

} // namespace korvel
