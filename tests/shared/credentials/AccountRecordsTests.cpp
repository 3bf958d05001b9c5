/*
 * Checks the rules that protect locally stored account data: what a valid binding or refund action
 * is, how stored values are merged and numbered, and who may replace them. Both stores follow the
 * same path of reading the current value, checking it, writing the new one and reading it back,
 * and the tests break this path at different points. Generations tie a write to the state it was
 * based on. The coordinator uses them too, for leases that live in memory. The remaining tests
 * cover restore credentials, error texts, failure classification and region ordering.
 */
#include "tests/shared/credentials/CredentialsTestSupport.h"

#include "platform/text/Text.h"
#include "shared/credentials/AccountCommit.h"
#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/AccountDeletionRefundActionStore.h"
#include "shared/credentials/AccountRestoreCredentials.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/CredentialBundlePersistence.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/StoredDeviceSessionAuthenticationFailure.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvel {
namespace {

using L = LocalAccountStateError;

// ---- Account creation binding ----

TEST(AccountCreationBinding, madeBindingsAreValid)
{
    // Repeated so that the length and alphabet checks see twenty bindings and not one lucky draw.
    for (int i = 0; i < 20; ++i) {
        auto binding = AccountCreationBinding::make("en", std::nullopt);
        EXPECT_TRUE(binding.isValid());
        EXPECT_EQ(binding.accountId.size(), 24u);
        EXPECT_EQ(binding.accountAccessToken.size(), 42u);
        for (char c : binding.accountId.substr(4) + binding.accountAccessToken.substr(3)) {
            EXPECT_EQ(std::string("01IO").find(c), std::string::npos);
        }
        EXPECT_EQ(binding.idempotencyKey(), "korvel-account-create:" + binding.appStoreAccountToken);
        // 58 is the 22 characters of "korvel-account-create:" plus a 36-character UUID. The key
        // depends only on the token, so a retry with the same binding sends the same key.
        EXPECT_EQ(binding.idempotencyKey().size(), 58u);
    }
    // The address is trimmed and lower-cased before it is kept. One that is blank after trimming
    // throws and is not treated as absent.
    auto withEmail = AccountCreationBinding::make(LocaleCode::ja, std::string("  Someone@Example.COM \n"));
    EXPECT_EQ(withEmail.recoveryEmail, "someone@example.com");
    EXPECT_EQ(withEmail.locale, "ja");
    EXPECT_THROW(AccountCreationBinding::make("en", std::string("   ")), KorvelAPIError);
}

TEST(AccountCreationBinding, validityRules)
{
    auto base = AccountCreationBinding::make("zh", std::nullopt);
    // Applies one change to a fresh copy of a valid binding, so the changes cannot add up and a
    // false result belongs to that change alone.
    auto check = [&](auto change) {
        auto b = base;
        change(b);
        return b.isValid();
    };
    EXPECT_FALSE(check([](auto& b) { b.appStoreAccountToken = text::uppercased(b.appStoreAccountToken); }));
    // A well-formed UUID but of version 1, as the third group starts with 1; the token has to be
    // version 4.
    EXPECT_FALSE(check([](auto& b) { b.appStoreAccountToken = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"; }));
    EXPECT_FALSE(check([](auto& b) { b.locale = "zh-Hans"; }));
    // The length limit is 254 for the whole address: 249 letters plus the 5 characters of "@b.cd"
    // reach it exactly, and one more letter makes 255 and fails.
    std::string local(254 - std::string("@b.cd").size(), 'a');
    EXPECT_TRUE(check([&](auto& b) { b.recoveryEmail = local + "@b.cd"; }));
    EXPECT_FALSE(check([&](auto& b) { b.recoveryEmail = local + "a@b.cd"; }));
    // A domain without a dot is refused.
    EXPECT_FALSE(check([](auto& b) { b.recoveryEmail = "user@localhost"; }));
}

struct FakeEntitlement {
    std::string accountId;
};
// Has just the members that matches() is tested with, so the comparison can be checked without a
// real service reply.
struct FakeCreationResponse {
    std::string accountId;
    std::string appStoreAccountToken;
    std::string accountAccessToken;
    FakeEntitlement entitlement;
};

TEST(AccountCreationBinding, matchesTheServiceAnswer)
{
    auto b = AccountCreationBinding::make("en", std::nullopt);
    FakeCreationResponse response{b.accountId, b.appStoreAccountToken, b.accountAccessToken, {b.accountId}};
    EXPECT_TRUE(b.matches(response));
    // The account id arrives twice, at the top level and in the entitlement. A reply in which only
    // the inner one differs must not match.
    response.entitlement.accountId = "kvl_OTHER";
    EXPECT_FALSE(b.matches(response));
}

TEST(AccountCreationBinding, json)
{
    auto b = AccountCreationBinding::make("en", std::string("a@b.cd"));
    EXPECT_EQ(AccountCreationBinding::decode(b.encode()), b);
    b.recoveryEmail.reset();
    EXPECT_FALSE(b.encode().contains("recoveryEmail"));
}

// ---- Refund action and its store ----

AccountDeletionAppStoreRefundAction action(std::vector<std::string> references)
{
    // Everything but the references is fixed to valid values, so in most cases below only the list
    // decides the validity.
    AccountDeletionAppStoreRefundAction a;
    a.provider = "app_store";
    a.action = "request_refund";
    a.url = *platform::URL::parse(AccountDeletionAppStoreRefundAction::reportAProblemURLString);
    a.receiptReferences = std::move(references);
    return a;
}

// Builds a valid reference: the number is padded on the left with 'a' to 64 characters. ref(12)
// ends in 62 times 'a' and "12", which is still lower-case hex and differs for each number.
std::string ref(int i)
{
    std::string n = std::to_string(i);
    return "dip-refund:" + std::string(64 - n.size(), 'a') + n;
}

std::vector<std::string> refs(int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(ref(i));
    return out;
}

TEST(AccountDeletionAppStoreRefundAction, rules)
{
    // Two limits apply: a provider reply may carry up to 16 references, while a stored action may
    // grow to 64 because saves are merged. Hence 17 is valid in general but not as a reply.
    EXPECT_TRUE(action(refs(16)).isValidProviderResponse());
    EXPECT_TRUE(action(refs(17)).isValid());
    EXPECT_FALSE(action(refs(17)).isValidProviderResponse());
    EXPECT_TRUE(action(refs(64)).isValid());
    EXPECT_FALSE(action(refs(65)).isValid());
    EXPECT_FALSE(action({}).isValid());
    // The part after the prefix must be lower case and exactly 64 characters long. Upper case and
    // 63 characters both fail.
    EXPECT_FALSE(action({"dip-refund:" + std::string(64, 'A')}).isValid());
    EXPECT_FALSE(action({"dip-refund:" + std::string(63, 'a')}).isValid());
    // The URL is compared exactly, so a single trailing slash makes the action invalid.
    auto slash = action({ref(1)});
    slash.url = *platform::URL::parse(std::string(AccountDeletionAppStoreRefundAction::reportAProblemURLString) + "/");
    EXPECT_FALSE(slash.isValid());
}

// Members are constructed in the order written. The store takes its storage from credentials,
// which must therefore be declared before it.
class RefundStoreTest : public ::testing::Test {
protected:
    credtest::KeychainFixture fixture;
    KorvelCredentialStore credentials{"com.korvel.vpn.credentials",
                                      platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
    AccountDeletionRefundActionStore store{AccountDeletionRefundActionStorage::credentialStore(credentials)};
    using E = AccountDeletionRefundActionStoreError;

    // Reads the envelope past the store, since load() returns only the action. Something must be
    // stored, because the optional is dereferenced unchecked.
    std::uint64_t storedGeneration()
    {
        return AccountDeletionRefundActionStore::decodeEnvelope(*credentials.readString(store.key)).generation;
    }
};

TEST_F(RefundStoreTest, saveMergesAndCountsWrites)
{
    EXPECT_FALSE(store.load());
    EXPECT_EQ(store.save(action({ref(1), ref(2)})), action({ref(1), ref(2)}));
    EXPECT_EQ(storedGeneration(), 1u);
    // Saving an identical action is still a write, so the generation goes from 1 to 2.
    EXPECT_EQ(store.save(action({ref(1), ref(2)})), action({ref(1), ref(2)}));
    EXPECT_EQ(storedGeneration(), 2u);
    // Saving merges: {1, 2} and {2, 3} become {1, 2, 3}, with the old references first and no
    // duplicate. The merged action is returned, not the one passed in.
    EXPECT_EQ(store.save(action({ref(2), ref(3)})), action({ref(1), ref(2), ref(3)}));
    EXPECT_EQ(store.load(), action({ref(1), ref(2), ref(3)}));
    auto text = *credentials.readString(store.key);
    // rfind with position 0 tests for a prefix. It pins the key order of the stored text, so that
    // equal envelopes give equal bytes.
    EXPECT_EQ(text.rfind(R"({"action":{"action":"request_refund","provider":"app_store","receiptReferences":[)", 0),
              0u);
}

TEST_F(RefundStoreTest, refusals)
{
    auto slash = action({ref(1)});
    slash.url = *platform::URL::parse(std::string(AccountDeletionAppStoreRefundAction::reportAProblemURLString) + "/");
    try {
        store.save(slash);
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e.kind(), E::Case::invalidAction);
    }
    // Sixty references fit. The next ten, ref(60) to ref(69), are valid by themselves but would
    // bring the merged list to 70, above 64. The save is refused and the sixty stay untouched.
    store.save(action(refs(60)));
    auto more = refs(70);
    try {
        store.save(action(std::vector<std::string>(more.begin() + 60, more.end())));
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e.kind(), E::Case::invalidAction);
    }
    EXPECT_EQ(store.load()->receiptReferences.size(), 60u);
}

TEST_F(RefundStoreTest, completeRemovesOnlyTheExactAction)
{
    store.complete(action({ref(1)})); // nothing stored
    store.save(action({ref(1)}));
    store.save(action({ref(2)}));
    // The store holds the merged {1, 2}, so completing only {1} throws and removes nothing.
    // Otherwise the pending reference 2 would be lost with it.
    EXPECT_THROW(store.complete(action({ref(1)})), E);
    EXPECT_TRUE(store.load());
    store.complete(action({ref(1), ref(2)}));
    EXPECT_FALSE(store.load());
    store.save(action({ref(3)}));
    // Completing removes the envelope with its counter, so the next save starts at generation 1
    // again.
    EXPECT_EQ(storedGeneration(), 1u);
}

TEST_F(RefundStoreTest, badEnvelopesAreNeverOverwritten)
{
    // One text is a cut-off envelope and the other is no JSON at all. Save has to fail as load
    // does, since overwriting would destroy refund references that can no longer be read.
    for (std::string text : {std::string(R"({"version":2,"generation":1,"action":)"), std::string("garbage")}) {
        credentials.writeString(text, store.key);
        EXPECT_THROW(store.load(), E);
        EXPECT_THROW(store.save(action({ref(1)})), E);
        EXPECT_EQ(credentials.readString(store.key), text);
    }
    // The encoder refuses as well: generation 0 is not valid for a written envelope, and neither
    // is version 2.
    PersistedAccountDeletionRefundAction envelope{1, 0, action({ref(1)})};
    EXPECT_THROW(AccountDeletionRefundActionStore::encodeEnvelope(envelope), E);
    envelope.generation = 1;
    envelope.version = 2;
    EXPECT_THROW(AccountDeletionRefundActionStore::encodeEnvelope(envelope), E);
}

TEST_F(RefundStoreTest, unconfirmedWriteFails)
{
    store.save(action({ref(1)}));
    auto storage = AccountDeletionRefundActionStorage::credentialStore(credentials);
    int reads = 0;
    // A copy taken before read is replaced. The wrapper calls it, and would call itself if it went
    // through storage.read.
    auto original = storage.read;
    storage.read = [&](const std::string& key) -> std::optional<std::string> {
        auto value = original(key);
        // The first read in save() fetches the current envelope and the second verifies the write.
        // Only the second gets an extra space, so the write happens but cannot be confirmed.
        return ++reads == 2 ? std::optional<std::string>(*value + " ") : value;
    };
    AccountDeletionRefundActionStore flaky(storage);
    try {
        flaky.save(action({ref(2)}));
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e.kind(), E::Case::persistenceVerificationFailed);
    }
}

// ---- Coordinator ----

TEST(CommercialOperationCoordinator, leases)
{
    CommercialOperationCoordinator c;
    // One lease can be active at a time, whatever its kind. The refused restore below uses up no
    // generation, so the next one is still 2.
    auto first = c.tryBegin(CommercialOperationKind::accountBootstrap, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation, 1u);
    EXPECT_FALSE(c.tryBegin(CommercialOperationKind::accountRestore, std::nullopt));
    EXPECT_EQ(c.nextGeneration(), 2u);

    auto bindingB = CommercialAccountBinding::make("kvl_B", "0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_TRUE(bindingB);
    // make() lower-cases the token, so the spelling of the UUID cannot make two bindings differ.
    EXPECT_EQ(bindingB->appStoreAccountToken, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // Changing the binding returns a new lease value and leaves the old one as it was. The old
    // value still counts as current when no binding is asked for, but not together with bindingB,
    // and it can't be used for another update.
    auto moved = c.updateBinding(*first, *bindingB);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(c.isCurrent(*first));
    EXPECT_FALSE(c.isCurrent(*first, bindingB));
    EXPECT_TRUE(c.isCurrent(*moved, bindingB));
    EXPECT_FALSE(c.updateBinding(*first, *bindingB)); // stale binding in the value

    // Same contents under another id: finish() ignores it, so a caller cannot end a lease it does
    // not hold.
    CommercialOperationLease foreign = *moved;
    foreign.id = UUID::random();
    c.finish(foreign);
    EXPECT_TRUE(c.activeLease());
    c.finish(*first); // either value ends the lease
    EXPECT_FALSE(c.activeLease());

    // Generations go on after a lease ends, so the finished first lease is not mistaken for this
    // one.
    auto second = c.tryBegin(CommercialOperationKind::dedicatedIP, std::nullopt);
    EXPECT_EQ(second->generation, 2u);
    EXPECT_FALSE(c.isCurrent(*first));

    EXPECT_FALSE(CommercialAccountBinding::make("", "0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_FALSE(CommercialAccountBinding::make("kvl_B", "nope"));
    EXPECT_NE((AccountStateRefreshBinding{1}), (AccountStateRefreshBinding{2}));
}

// ---- Small records and errors ----

TEST(AccountRestoreCredentials, lengths)
{
    // The support code is trimmed, line breaks included. The second value is accepted with 160
    // characters and refused with 161 or 15.
    auto ok = AccountRestoreCredentials::make(" \n12345678\n ", std::string(160, 'k'));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->supportCode, "12345678");
    EXPECT_FALSE(AccountRestoreCredentials::make("12345678", std::string(161, 'k')));
    EXPECT_FALSE(AccountRestoreCredentials::make("12345678", std::string(15, 'k')));
    // Eight spaces are as long as the valid code but trim to nothing, so length has to be judged
    // after trimming.
    EXPECT_FALSE(AccountRestoreCredentials::make("        ", std::string(16, 'k')));
}

TEST(LocalAccountStateError, descriptions)
{
    // The texts are deliberately coarse: three kinds share the storage text and two the data text.
    // Code that must tell them apart has to use kind().
    const std::string storage = "Secure local account storage is unavailable.";
    const std::string data = "Secure local account data could not be verified.";
    EXPECT_EQ(L(L::Case::credentialGenerationConflict).errorDescription(), storage);
    EXPECT_EQ(L(L::Case::credentialReadBackFailed).errorDescription(), storage);
    EXPECT_EQ(L(L::Case::credentialStorageFailed).errorDescription(), storage);
    EXPECT_EQ(L(L::Case::credentialBundleCorrupt).errorDescription(), data);
    EXPECT_EQ(L(L::Case::legacyCredentialSetIncomplete).errorDescription(), data);
    EXPECT_EQ(L(L::Case::accountSwitchResolutionRequired).errorDescription(),
              "A previous account change is still finishing.");
    EXPECT_EQ(L(L::Case::accountDeletionCleanupRequired).errorDescription(),
              "A previous account deletion is still finishing local cleanup.");
}

TEST(StoredDeviceSessionAuthenticationFailure, classification)
{
    // Reports whether the error comes out as the stored-session type. An unclassified
    // KorvelAPIError is thrown on and gives false, as does a return without an exception.
    auto classify = [](KorvelAPIError error) {
        try {
            StoredDeviceSessionAuthenticationFailure::rethrowClassified(std::make_exception_ptr(error));
        } catch (const StoredDeviceSessionAuthenticationFailure&) {
            return true;
        } catch (const KorvelAPIError&) {
            return false;
        }
        return false;
    };
    // Status and code count together: 403 is classified with "access_required" but not with
    // "forbidden", and "access_required" does not help a 500. A 404 with "not_found" is classified
    // too.
    EXPECT_TRUE(classify(KorvelAPIError::requestFailed(403, "access_required", "", std::nullopt)));
    EXPECT_TRUE(classify(KorvelAPIError::requestFailed(401, "access_required", "", std::nullopt)));
    EXPECT_FALSE(classify(KorvelAPIError::requestFailed(403, "forbidden", "", std::nullopt)));
    EXPECT_TRUE(classify(KorvelAPIError::requestFailed(404, "not_found", "", std::nullopt)));
    EXPECT_FALSE(classify(KorvelAPIError::requestFailed(500, "access_required", "", std::nullopt)));
    EXPECT_FALSE(classify(KorvelAPIError::invalidResponse()));
}

// ---- Persistence: generations ----

class PersistenceTest : public ::testing::Test {
protected:
    // Only the generation and the session token vary, so two bundles of one generation can be told
    // apart by their token.
    PersistedCredentialBundle bundle(std::uint64_t generation, std::string session = "session")
    {
        PersistedCredentialBundle b;
        b.generation = generation;
        b.snapshot.accountId = "kvl_A";
        b.snapshot.appStoreAccountToken = "0f8fad5b-d9cb-469f-a165-70867728950e";
        b.snapshot.deviceId = "dev";
        b.snapshot.sessionToken = std::move(session);
        return b;
    }
    std::optional<std::string> stored() { return credentials.readString(PersistedCredentialBundle::storageKey); }
    // Returns the kind of the LocalAccountStateError that was thrown. If nothing is thrown,
    // ADD_FAILURE has already failed the test and the last return only supplies a value.
    L::Case failure(const std::function<void()>& body)
    {
        try {
            body();
        } catch (const L& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no error";
        return L::Case::credentialStorageFailed;
    }

    credtest::KeychainFixture fixture;
    KorvelCredentialStore credentials{"com.korvel.vpn.credentials",
                                      platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
    CredentialBundlePersistence persistence{credentials};
};

TEST_F(PersistenceTest, generationRule)
{
    // The second argument is the generation the writer believes is stored. An empty store counts
    // as 0, so expecting 1 is a conflict and nothing is written.
    EXPECT_EQ(failure([&] { persistCredentialBundle(bundle(2), 1, persistence); }),
              L::Case::credentialGenerationConflict);
    EXPECT_FALSE(stored());
    persistCredentialBundle(bundle(1), 0, persistence);
    // The new generation must be exactly one above the expected one: with 1 stored, 3 is refused
    // and 2 accepted.
    EXPECT_EQ(failure([&] { persistCredentialBundle(bundle(3), 1, persistence); }),
              L::Case::credentialGenerationConflict);
    persistCredentialBundle(bundle(2), 1, persistence);
    EXPECT_EQ(CredentialBundlePersistence::decode(*stored())->generation, 2u);
}

TEST_F(PersistenceTest, secondWriterOfTheSameGenerationLoses)
{
    credentials.writeString(*canonicalCredentialBundleJSON(bundle(4)), PersistedCredentialBundle::storageKey);
    // A second object over the same credentials, so the conflict must be found in the stored data
    // and not in the memory of one instance.
    CredentialBundlePersistence other(credentials);
    persistCredentialBundle(bundle(5, "writer-a"), 4, persistence);
    // Both writers started from generation 4. After the first has stored 5, the second's expected
    // 4 is out of date, and its bundle must not replace "writer-a".
    EXPECT_EQ(failure([&] { persistCredentialBundle(bundle(5, "writer-b"), 4, other); }),
              L::Case::credentialGenerationConflict);
    EXPECT_EQ(CredentialBundlePersistence::decode(*stored())->snapshot.sessionToken, "writer-a");
}

TEST_F(PersistenceTest, storedGarbageIsNeverOverwritten)
{
    // Unreadable data is not the same as an empty store, so even a first write with expected
    // generation 0 is refused.
    credentials.writeString(std::string("garbage"), PersistedCredentialBundle::storageKey);
    EXPECT_EQ(failure([&] { persistCredentialBundle(bundle(1), 0, persistence); }), L::Case::credentialBundleCorrupt);
    EXPECT_EQ(stored(), "garbage");
    credentials.writeString(
        std::string(R"({"version":1,"snapshot":{"recoveryKitState":"missing","tunnelResetRequired":false}})"),
        PersistedCredentialBundle::storageKey);
    persistCredentialBundle(bundle(1), 0, persistence); // a missing generation counts as 0
}

TEST_F(PersistenceTest, versionTwoPassesTheActorButNotTheStore)
{
    auto v2 = bundle(1);
    v2.version = 2;
    // The write itself goes through and the version is rejected only on read-back. The text stays
    // stored, so this error does not mean that the store is unchanged.
    EXPECT_EQ(failure([&] { persistCredentialBundle(v2, 0, persistence); }), L::Case::credentialReadBackFailed);
    EXPECT_TRUE(stored());
}

TEST_F(PersistenceTest, differentReadBackFails)
{
    std::string text = *canonicalCredentialBundleJSON(bundle(1));
    // The read before the write finds nothing; the read-back gets other bytes.
    fixture.keychain->corruptNextRead(bytesFromString(text + " "), platform::MemoryKeychain::CallFilter{
                                                                       platform::MemoryKeychain::Operation::copyData});
    EXPECT_EQ(failure([&] { persistence.commit(text, 0); }), L::Case::credentialReadBackFailed);
    // Removes the fault so that stored() sees the real bytes. They are the committed text, as a
    // failed read-back does not undo the write.
    fixture.keychain->clearFaults();
    EXPECT_EQ(stored(), text);
}

enum class FakeStatus { healthy, degraded, draining, offline };
struct FakeRegion {
    std::string name;
    FakeStatus status;
    std::optional<std::int64_t> latencyMs;
};

TEST(RegionPreferenceOrder, weightsThenLatency)
{
    // Status outweighs latency: the degraded region comes last despite its 10 ms. Among healthy
    // regions, a known latency of 50 goes before an unknown one. The input starts in a different
    // order, so the sort has to move things.
    std::vector<FakeRegion> regions = {{"healthy-none", FakeStatus::healthy, std::nullopt},
                                       {"degraded-10", FakeStatus::degraded, 10},
                                       {"healthy-50", FakeStatus::healthy, 50}};
    // The template argument is spelled out because std::stable_sort cannot deduce it from a bare
    // function template name. The lambda further down avoids this by calling with typed arguments.
    std::stable_sort(regions.begin(), regions.end(), regionPreferenceOrder<FakeRegion>);
    EXPECT_EQ(regions[0].name, "healthy-50");
    EXPECT_EQ(regions[1].name, "healthy-none");
    EXPECT_EQ(regions[2].name, "degraded-10");
    EXPECT_EQ(regionStatusWeight(FakeStatus::offline), 9);

    // The same three cases with the real type; Tokyo is given no latency and so lands between
    // Seattle and London.
    std::vector<VPNRegion> real = {VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy),
                                   VPNRegion(VPNRegionCode::london, "London", "GB", NodeStatus::degraded, 10),
                                   VPNRegion(VPNRegionCode::seattle, "Seattle", "US", NodeStatus::healthy, 50)};
    std::stable_sort(real.begin(), real.end(),
                     [](const VPNRegion& a, const VPNRegion& b) { return regionPreferenceOrder(a, b); });
    EXPECT_EQ(real[0].id, VPNRegionCode::seattle);
    EXPECT_EQ(real[1].id, VPNRegionCode::tokyo);
    EXPECT_EQ(real[2].id, VPNRegionCode::london);
}

} // namespace
} // namespace korvel
