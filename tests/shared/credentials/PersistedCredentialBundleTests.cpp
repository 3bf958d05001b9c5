/*
 * Checks which combinations of account, switch, deletion and creation state make a valid
 * credential bundle, and that the bundle's canonical JSON is stable and decodes back to an equal
 * value. The helpers build a valid signed-in bundle and the journals that go with it; each
 * validity case changes a fresh copy and states the verdict it expects. The fixtures depend on one
 * another through shared literals: the account id kvl_ACCOUNT links the snapshot, the committed
 * switch and the deletion journal, so changing it in one helper alone alters what the cases prove.
 * The later tests cover encoding, decoding and the older recovery kit strings.
 */
#include "tests/shared/credentials/CredentialsTestSupport.h"

#include "platform/text/Text.h"
#include "shared/credentials/PersistedCredentialBundle.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvel {
namespace {

using Bundle = PersistedCredentialBundle;
using SwitchPhase = PersistedAccountSwitchJournal::Phase;
using DeletionPhase = PersistedAccountDeletionJournal::Phase;

// Lower case on purpose: tokenUpper derives its upper-case form from it, and goldenCanonicalText
// spells the same value out literally, so a new value has to be entered there too.
const std::string token = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The baseline must itself be valid, which the case "account" proves. If it were not, the cases
// that expect false would pass for the wrong reason.
Bundle accountBundle()
{
    Bundle b;
    b.generation = 3;
    b.snapshot.accountId = "kvl_ACCOUNT";
    b.snapshot.appStoreAccountToken = token;
    b.snapshot.accountAccessToken = "kv_ACCESS";
    b.snapshot.deviceId = "device-1";
    b.snapshot.sessionToken = "session-1";
    b.snapshot.recoveryKitState = RecoveryKitPersistenceState::confirmed;
    return b;
}

// Has the same token as the baseline account, but its own account id of 24 characters (4 + 20) and
// access token of 42 (3 + 39).
AccountCreationBinding creationBinding()
{
    return AccountCreationBinding{"kvl_" + std::string(20, 'A'), token, "kv_" + std::string(39, 'B'), "en",
                                  std::nullopt};
}

// Builds an action with the given number of distinct references. The index is padded on the left
// with 'a' to 64 characters after the prefix: index 7 gives 63 times 'a' and "7", index 12 gives
// 62 times 'a' and "12". Decimal digits are hex digits as well, so every reference keeps the same
// length and alphabet, and the count is what varies between the cases.
AccountDeletionAppStoreRefundAction refundAction(std::size_t references)
{
    AccountDeletionAppStoreRefundAction action;
    action.provider = "app_store";
    action.action = "request_refund";
    action.url = *platform::URL::parse(AccountDeletionAppStoreRefundAction::reportAProblemURLString);
    for (std::size_t i = 0; i < references; ++i) {
        std::string hex = std::to_string(i);
        action.receiptReferences.push_back("dip-refund:" + std::string(64 - hex.size(), 'a') + hex);
    }
    return action;
}

// Names the baseline's own account as target, because once credentials are committed the snapshot
// has to hold the target account. The cleanup is present but empty, which differs from having
// none: committedEmptyCleanup passes, committedWithoutCleanup does not. The callers also set
// tunnelResetRequired on the snapshot.
PersistedAccountSwitchJournal committedJournal()
{
    PersistedAccountSwitchJournal j;
    j.phase = SwitchPhase::credentialsCommitted;
    j.targetAccountId = "kvl_ACCOUNT";
    j.tunnelCleanup = AccountSwitchTunnelCleanup::empty();
    return j;
}

// A switch still under way, so the target may differ from the account in the snapshot, and the
// target's credentials travel in the journal. The session token has 32 characters after "ks_", the
// shortest length accepted here; sessionToken31 tests the one below.
PersistedAccountSwitchJournal registeringJournal()
{
    PersistedAccountSwitchJournal j;
    j.phase = SwitchPhase::registeringTargetDevice;
    j.targetAccountId = "kvl_TARGET";
    j.targetAccountAccessToken = "kv_TARGET";
    j.pendingDeviceSessionToken = "ks_" + std::string(32, 'x');
    j.deviceFingerprint = "fingerprint";
    j.platform = "macos";
    j.deviceName = "Mac";
    return j;
}

// Leaves the refund action and the replacement account unset, so a case adds them where its phase
// calls for them. The deleted account is the one in the baseline snapshot, which is why the
// replacement cases must look at the snapshot's account too.
PersistedAccountDeletionJournal deletionJournal(DeletionPhase phase)
{
    PersistedAccountDeletionJournal d;
    d.id = *UUID::fromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    d.generation = 1;
    d.phase = phase;
    d.deletedAccountId = "kvl_ACCOUNT";
    return d;
}

// The name becomes part of the test's name, so it must be unique in the list and made of letters,
// digits or underscores. The change edits the bundle in place.
struct ValidityCase {
    const char* name;
    std::function<void(Bundle&)> change;
    bool valid;
};

class BundleValidity : public ::testing::TestWithParam<ValidityCase> {};

// The bundle is built anew for each case, so nothing one change does can reach the next.
TEST_P(BundleValidity, rule)
{
    Bundle b = accountBundle();
    GetParam().change(b);
    EXPECT_EQ(isValidCredentialBundle(b), GetParam().valid);
}

// Cases mostly come in pairs that differ in one detail, so that a false verdict can be traced to
// that detail. Keep the valid neighbour when editing an invalid case.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleValidity,
    ::testing::Values(
        ValidityCase{"account", [](Bundle&) {}, true},
        ValidityCase{"version2", [](Bundle& b) { b.version = 2; }, false},
        ValidityCase{"fingerprintOnly", [](Bundle& b) { b.snapshot = {.deviceFingerprint = "fp"}; }, true},
        ValidityCase{"fingerprintOnlyPendingKit",
                     [](Bundle& b) {
                         // Assigning a whole snapshot drops every account field of the baseline. A
                         // fingerprint may stand alone, but a pending recovery kit may not stand
                         // without an account.
                         b.snapshot = {.deviceFingerprint = "fp",
                                       .recoveryKitState = RecoveryKitPersistenceState::pending};
                     },
                     false},
        ValidityCase{"deviceWithoutSession", [](Bundle& b) { b.snapshot.sessionToken.reset(); }, false},
        ValidityCase{"accessTokenOnly",
                     [](Bundle& b) {
                         // Device id and session token go together: with both gone the account is
                         // still valid, while deviceWithoutSession and sessionWithoutDevice drop
                         // one each and fail.
                         b.snapshot.deviceId.reset();
                         b.snapshot.sessionToken.reset();
                     },
                     true},
        ValidityCase{"sessionWithoutDevice", [](Bundle& b) { b.snapshot.deviceId.reset(); }, false},
        ValidityCase{"tokenNotUuid", [](Bundle& b) { b.snapshot.appStoreAccountToken = "not-a-uuid"; }, false},
        ValidityCase{"tokenUpper", [](Bundle& b) { b.snapshot.appStoreAccountToken = text::uppercased(token); }, true},
        ValidityCase{"creationWithAccount", [](Bundle& b) { b.pendingAccountCreation = creationBinding(); }, false},
        ValidityCase{"creationEmpty",
                     [](Bundle& b) {
                         // The snapshot has to be emptied first, since creationWithAccount shows
                         // that a pending creation beside an existing account is rejected.
                         b.snapshot = {};
                         b.pendingAccountCreation = creationBinding();
                     },
                     true},
        ValidityCase{"creationWithSwitch",
                     [](Bundle& b) {
                         // The registering journal is valid beside an account, so it is the
                         // pending creation that rules it out here.
                         b.snapshot = {};
                         b.pendingAccountCreation = creationBinding();
                         b.accountSwitchJournal = registeringJournal();
                     },
                     false},
        ValidityCase{"creationWithCleanupDeletion",
                     [](Bundle& b) {
                         // A pending creation may coexist with the cleanup of an account already
                         // deleted. The zero generation would fail without the creation, as
                         // deletionGeneration0 shows.
                         b.snapshot = {};
                         b.pendingAccountCreation = creationBinding();
                         b.accountDeletionJournal = deletionJournal(DeletionPhase::deletedAccountCleanupPending);
                         b.accountDeletionJournal->generation = 0; // not looked at here
                     },
                     true},
        ValidityCase{"creationWithRemoteDeletion",
                     [](Bundle& b) {
                         // Same set-up with the earlier phase: while the remote deletion is
                         // outstanding, no new account may be in creation.
                         b.snapshot = {};
                         b.pendingAccountCreation = creationBinding();
                         b.accountDeletionJournal = deletionJournal(DeletionPhase::remoteDeletionPending);
                     },
                     false},
        ValidityCase{"resetWithoutJournal", [](Bundle& b) { b.snapshot.tunnelResetRequired = true; }, false},
        ValidityCase{"committedWithoutCleanup",
                     [](Bundle& b) {
                         b.snapshot.tunnelResetRequired = true;
                         b.accountSwitchJournal = committedJournal();
                         b.accountSwitchJournal->tunnelCleanup.reset();
                     },
                     false},
        ValidityCase{"committedEmptyCleanup",
                     [](Bundle& b) {
                         b.snapshot.tunnelResetRequired = true;
                         b.accountSwitchJournal = committedJournal();
                     },
                     true},
        ValidityCase{"committedOtherTarget",
                     [](Bundle& b) {
                         // The snapshot still holds kvl_ACCOUNT, so the journal claims a commit
                         // that the snapshot does not reflect.
                         b.snapshot.tunnelResetRequired = true;
                         b.accountSwitchJournal = committedJournal();
                         b.accountSwitchJournal->targetAccountId = "kvl_OTHER";
                     },
                     false},
        ValidityCase{"registering", [](Bundle& b) { b.accountSwitchJournal = registeringJournal(); }, true},
        ValidityCase{"registeringIos",
                     [](Bundle& b) {
                         b.accountSwitchJournal = registeringJournal();
                         b.accountSwitchJournal->platform = "ios";
                     },
                     true},
        ValidityCase{"registeringPlatformCase",
                     [](Bundle& b) {
                         // The platform is compared with regard to case: "macos" and "ios" pass,
                         // "macOS" does not.
                         b.accountSwitchJournal = registeringJournal();
                         b.accountSwitchJournal->platform = "macOS";
                     },
                     false},
        ValidityCase{"sessionToken31",
                     [](Bundle& b) {
                         b.accountSwitchJournal = registeringJournal();
                         b.accountSwitchJournal->pendingDeviceSessionToken = std::string("ks_").append(31, 'x');
                     },
                     false},
        ValidityCase{"sessionToken128",
                     [](Bundle& b) {
                         // The upper bound, 128 characters after the prefix, is included, and a
                         // token made of dashes alone is accepted.
                         b.accountSwitchJournal = registeringJournal();
                         b.accountSwitchJournal->pendingDeviceSessionToken = std::string("ks_").append(128, '-');
                     },
                     true},
        ValidityCase{"sessionToken129",
                     [](Bundle& b) {
                         b.accountSwitchJournal = registeringJournal();
                         b.accountSwitchJournal->pendingDeviceSessionToken = std::string("ks_").append(129, '_');
                     },
                     false},
        ValidityCase{"sessionTokenPlus",
                     [](Bundle& b) {
                         // 41 characters after the prefix lie well within 32 to 128, so the plus
                         // sign is what gets the token rejected.
                         b.accountSwitchJournal = registeringJournal();
                         b.accountSwitchJournal->pendingDeviceSessionToken = "ks_" + std::string(40, 'x') + "+";
                     },
                     false},
        ValidityCase{"deletionGeneration0",
                     [](Bundle& b) {
                         b.accountDeletionJournal = deletionJournal(DeletionPhase::deletedAccountCleanupPending);
                         b.accountDeletionJournal->generation = 0;
                     },
                     false},
        ValidityCase{
            "remoteDeletion",
            [](Bundle& b) { b.accountDeletionJournal = deletionJournal(DeletionPhase::remoteDeletionPending); }, true},
        ValidityCase{"remoteDeletionWithRefund",
                     [](Bundle& b) {
                         // One reference is a permitted number, so the phase decides: a refund
                         // action is accepted with cleanup pending, not before the remote deletion
                         // is done.
                         b.accountDeletionJournal = deletionJournal(DeletionPhase::remoteDeletionPending);
                         b.accountDeletionJournal->appStoreRefundAction = refundAction(1);
                     },
                     false},
        ValidityCase{"cleanupWith64References",
                     [](Bundle& b) {
                         // 64 references is the largest number accepted; the next case goes one
                         // over.
                         b.accountDeletionJournal = deletionJournal(DeletionPhase::deletedAccountCleanupPending);
                         b.accountDeletionJournal->appStoreRefundAction = refundAction(64);
                     },
                     true},
        ValidityCase{"cleanupWith65References",
                     [](Bundle& b) {
                         b.accountDeletionJournal = deletionJournal(DeletionPhase::deletedAccountCleanupPending);
                         b.accountDeletionJournal->appStoreRefundAction = refundAction(65);
                     },
                     false},
        ValidityCase{"replacementIsDeletedAccount",
                     [](Bundle& b) {
                         // The snapshot agrees with the replacement here, so the rejection comes
                         // from the replacement being the deleted account itself.
                         b.accountDeletionJournal = deletionJournal(DeletionPhase::replacementEstablished);
                         b.accountDeletionJournal->replacementAccountId = "kvl_ACCOUNT";
                     },
                     false},
        ValidityCase{"replacementStillDeletedSnapshot",
                     [](Bundle& b) {
                         // The replacement is a new id, but the snapshot still holds the deleted
                         // account. The next case changes the snapshot as well and passes.
                         b.accountDeletionJournal = deletionJournal(DeletionPhase::replacementEstablished);
                         b.accountDeletionJournal->replacementAccountId = "kvl_NEW";
                     },
                     false},
        ValidityCase{"replacementEstablished",
                     [](Bundle& b) {
                         b.snapshot.accountId = "kvl_NEW";
                         b.accountDeletionJournal = deletionJournal(DeletionPhase::replacementEstablished);
                         b.accountDeletionJournal->replacementAccountId = "kvl_NEW";
                     },
                     true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Fills both journals, including a binding, a revocation and a refund action, so the round trip
// passes through the nested types as well as the snapshot.
Bundle switchingBundle()
{
    Bundle b = accountBundle();
    b.generation = 12;
    b.snapshot.tunnelResetRequired = true;
    b.accountSwitchJournal = committedJournal();
    TunnelLeaseJournalRecord record = credtest::completeRecord();
    // Seven decimals, so text that cut the time to milliseconds would decode to a different time
    // and fail the equality check.
    record.updatedAt = record.updatedAt.addingSeconds(0.1234567);
    b.accountSwitchJournal->tunnelCleanup->journalBindings->push_back(
        AccountSwitchTunnelJournalBinding{AccountSwitchTunnelJournalSlot::active, record});
    b.accountSwitchJournal->tunnelCleanup->revocation =
        TunnelRevocationInput{"rev-1", "kvl_OLD", "dev-old", "token-old", "tunnel-old"};
    b.accountDeletionJournal = deletionJournal(DeletionPhase::deletedAccountCleanupPending);
    b.accountDeletionJournal->appStoreRefundAction = refundAction(1);
    return b;
}

// Compares the values and then the text of a second encoding: the first catches a field lost on
// the way, the second an encoding that is not repeatable.
TEST(PersistedCredentialBundle, canonicalTextRoundTripsEqual)
{
    Bundle b = switchingBundle();
    auto text = canonicalCredentialBundleJSON(b);
    ASSERT_TRUE(text);
    auto back = decodeCredentialBundle(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    EXPECT_EQ(canonicalCredentialBundleJSON(*back), text);
    // The id was parsed from lower-case text, so this shows that writing puts it in upper case.
    EXPECT_NE(text->find(R"("id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8")"), std::string::npos);
    // Slashes are written as \/ in the canonical text, which a general JSON writer need not do.
    EXPECT_NE(text->find(R"("url":"https:\/\/)"), std::string::npos);
}

// Pins the exact bytes: keys in alphabetical order at every level, no white space, and absent
// optional fields left out instead of written as null. The round trip alone would not notice a
// change of order or escaping, because reader and writer could change together.
TEST(PersistedCredentialBundle, goldenCanonicalText)
{
    Bundle b = accountBundle();
    b.generation = 12;
    // The slash makes the escaping visible in an ordinary string field, not just in a URL.
    b.snapshot.deviceFingerprint = "fp/1";
    b.snapshot.tunnelResetRequired = true;
    b.accountSwitchJournal = committedJournal();
    EXPECT_EQ(*canonicalCredentialBundleJSON(b),
              R"({"accountSwitchJournal":{"phase":"credentialsCommitted","targetAccountId":"kvl_ACCOUNT",)"
              R"("tunnelCleanup":{"journalBindings":[]}},"generation":12,"snapshot":{"accountAccessToken":"kv_ACCESS",)"
              R"("accountId":"kvl_ACCOUNT","appStoreAccountToken":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("deviceFingerprint":"fp\/1","deviceId":"device-1","recoveryKitState":"confirmed",)"
              R"("sessionToken":"session-1","tunnelResetRequired":true},"version":1})");
}

TEST(PersistedCredentialBundle, decodingRules)
{
    // A missing generation is not an error and reads as 0, whereas a version other than 1 fails
    // the whole decode.
    std::string withoutGeneration =
        R"({"version":1,"snapshot":{"recoveryKitState":"missing","tunnelResetRequired":false}})";
    ASSERT_TRUE(decodeCredentialBundle(withoutGeneration));
    EXPECT_EQ(decodeCredentialBundle(withoutGeneration)->generation, 0u);
    EXPECT_FALSE(decodeCredentialBundle(
        R"({"version":2,"snapshot":{"recoveryKitState":"missing","tunnelResetRequired":false}})"));
    // An unknown state or phase name rejects the document. It does not fall back to "missing",
    // unlike the conversion of older values tested below.
    EXPECT_FALSE(
        decodeCredentialBundle(R"({"version":1,"snapshot":{"recoveryKitState":"lost","tunnelResetRequired":false}})"));
    EXPECT_FALSE(
        decodeCredentialBundle(R"({"version":1,"snapshot":{"recoveryKitState":"missing","tunnelResetRequired":false},)"
                               R"("accountSwitchJournal":{"phase":"done","targetAccountId":"x"}})"));
    // Reading accepts a lower-case id, and the id then prints in upper case, so both spellings end
    // in the same canonical text.
    auto lowerId = decodeCredentialBundle(
        R"({"version":1,"snapshot":{"recoveryKitState":"missing","tunnelResetRequired":false},)"
        R"("accountDeletionJournal":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","generation":1,)"
        R"("phase":"deletedAccountCleanupPending","deletedAccountId":"kvl_X"}})");
    ASSERT_TRUE(lowerId);
    EXPECT_EQ(lowerId->accountDeletionJournal->id.uuidString(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
}

// This conversion has no failure result: an absent value and an unknown one such as "yes" both
// become missing, and "1" means the same as "pending".
TEST(RecoveryKitPersistenceState, legacyValues)
{
    EXPECT_EQ(recoveryKitPersistenceStateFromLegacyValue(std::nullopt), RecoveryKitPersistenceState::missing);
    EXPECT_EQ(recoveryKitPersistenceStateFromLegacyValue("1"), RecoveryKitPersistenceState::pending);
    EXPECT_EQ(recoveryKitPersistenceStateFromLegacyValue("pending"), RecoveryKitPersistenceState::pending);
    EXPECT_EQ(recoveryKitPersistenceStateFromLegacyValue("confirmed"), RecoveryKitPersistenceState::confirmed);
    EXPECT_EQ(recoveryKitPersistenceStateFromLegacyValue("yes"), RecoveryKitPersistenceState::missing);
}

} // namespace
} // namespace korvel
