/*
 * Exercises a store that keeps one generation-numbered credential bundle per scope, a scope being
 * an account identifier plus an environment address. The tests drive it through create, load,
 * replace and remove, and look underneath through a second handle on the same keychain service
 * that reads and writes the raw item text. That second path plants corrupt or misplaced items and
 * shows that a refused write left the text alone. Faults queued on the in-memory keychain make
 * single operations fail, or report success without doing the work.
 */
#include "shared/credentials/DedicatedIPCredentialStore.h"
#include "shared/credentials/DedicatedIPCredentialStoreError.h"

#include "platform/text/Text.h"

#include "tests/shared/credentials/CredentialsTestSupport.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace dedicated_ip_credential_store_tests {
namespace {

using StoreCase = DedicatedIPCredentialStoreError::Case;
using Purpose = DedicatedIPCredentialOperationPurpose;

// Equal seeds give equal secrets and different seeds differ, so secret(3) and secret(4) can be
// told apart in the stored text.
std::string secret(std::uint8_t seed)
{
    return text::base64UrlEncode(Bytes(32, seed));
}

class DedicatedIPCredentialStoreTest : public ManualClocksTest {
protected:
    // Declared first, so it is constructed before the two stores and destroyed after them.
    credtest::KeychainFixture fixture;
    KorvelCredentialStore credentials{DedicatedIPCredentialStore::service,
                                      platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
    DedicatedIPCredentialStore store{credentials};
    DedicatedIPCredentialScope scope{"account-one", "https://api.example.com"};

    std::optional<std::string> storedText(const DedicatedIPCredentialScope& s) const
    {
        return credentials.readString(s.itemName());
    }
    void putText(const DedicatedIPCredentialScope& s, const std::string& value)
    {
        credentials.writeString(value, s.itemName());
    }
    // Counts add and update calls from the keychain's log. The caller compares totals before and
    // after, so it does not matter how many calls one write takes.
    std::size_t writes() const
    {
        std::size_t n = 0;
        for (const auto& call : fixture.keychain->calls()) {
            if (call.operation == platform::MemoryKeychain::Operation::add ||
                call.operation == platform::MemoryKeychain::Operation::update) {
                ++n;
            }
        }
        return n;
    }

    // Passes only if body throws the store's error with the expected case. A normal return is
    // recorded as a failure, and an exception of another type escapes and fails the test. Both
    // checks are non-fatal, so later statements still run after a mismatch.
    template <class F> void expectError(StoreCase expected, F&& body)
    {
        try {
            body();
            ADD_FAILURE() << "no error";
        } catch (const DedicatedIPCredentialStoreError& e) {
            EXPECT_EQ(e.kind(), expected);
        }
    }
};

TEST_F(DedicatedIPCredentialStoreTest, CreateLoadReplaceAndGenerationChecks)
{
    EXPECT_EQ(store.load(scope), std::nullopt);
    const auto first = store.createIfMissing(scope);
    EXPECT_EQ(first.generation, 1u);
    // Comparing bundles alone would miss a rewrite with identical content; the unchanged count
    // shows that the second create wrote nothing.
    const auto writesAfterCreate = writes();
    EXPECT_EQ(store.createIfMissing(scope), first);
    EXPECT_EQ(writes(), writesAfterCreate);
    EXPECT_EQ(store.load(scope), first);

    const auto second = first.replacing();
    store.replace(second, scope, 1);
    EXPECT_EQ(store.load(scope), second);
    // The store is at generation 2 now. A caller still working from generation 1 is turned away,
    // although its successor, numbered 2, follows 1 correctly.
    expectError(StoreCase::generationConflict, [&] { store.replace(first.replacing(), scope, 1); });

    // The expected generation 2 matches the store, but the successor is numbered 4 instead of 3. A
    // gap is refused too, and the raw text must stay the same.
    auto skip = second.replacing();
    skip.generation += 1;
    const auto before = storedText(scope);
    expectError(StoreCase::generationConflict, [&] { store.replace(skip, scope, 2); });
    EXPECT_EQ(storedText(scope), before);

    // A successor that breaks a bundle rule is reported as a conflict, not as an invalid bundle.
    auto claim =
        DedicatedIPCredentialOperation::make(Purpose::claim, VPNRegionCode::tokyo, secret(3), secret(4),
                                             "dip.claim.request-key-01", {}, {}, {}, {}, {}, false, clocks().wallNow());
    // Generation 3 is the right successor of 2, so the numbering cannot be what gets this bundle
    // refused.
    auto broken = second.replacing(std::nullopt, VPNRegionCode::tokyo, std::nullopt, std::nullopt, claim);
    expectError(StoreCase::generationConflict, [&] { store.replace(broken, scope, 2); });
    EXPECT_EQ(storedText(scope), before);
}

TEST_F(DedicatedIPCredentialStoreTest, StoredTextIsSortedAndCompact)
{
    const auto fresh = store.createIfMissing(scope);
    // The start time of 1767225600.1239 seconds is stored as 1767225600123 milliseconds: the
    // fraction is cut off, where rounding would give 124.
    auto op = DedicatedIPCredentialOperation::make(Purpose::claim, VPNRegionCode::losAngeles, secret(3), secret(4),
                                                   "dip.claim.request-key-01", {}, {}, {}, {}, {}, false,
                                                   Date::fromUnixSeconds(1767225600.1239));
    store.replace(fresh.replacing(std::nullopt, std::nullopt, std::nullopt, std::nullopt, op), scope, 1);
    const auto text = *storedText(scope);
    const std::string expectedPrefix = "{\"generation\":2,\"operation\":{\"allocationTransferSecret\":\"" + secret(4) +
                                       "\",\"grantNonce\":\"" + secret(3) +
                                       "\",\"purpose\":\"claim\",\"region\":\"los-angeles\",\"requestKey\":"
                                       "\"dip.claim.request-key-01\",\"resultAuthorizationRecovered\":false,"
                                       "\"startedAt\":1767225600123},\"pair\":{";
    // Only the start is compared exactly, because the pair that follows was made by
    // createIfMissing and not chosen by the test.
    EXPECT_EQ(text.substr(0, expectedPrefix.size()), expectedPrefix);
    EXPECT_NE(text.find("\"scopeDigest\":\"" + scope.digest + "\",\"version\":1}"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST_F(DedicatedIPCredentialStoreTest, CorruptItemsBlockEverythingButUnconditionalRemoval)
{
    // The first text parses as JSON but holds no bundle fields; the second does not parse at all.
    for (const std::string& bad : {std::string("{}"), std::string("not json")}) {
        putText(scope, bad);
        expectError(StoreCase::corruptBundle, [&] { store.load(scope); });
        expectError(StoreCase::corruptBundle, [&] { store.createIfMissing(scope); });
        // Even with a matching-looking step from 0 to 1, the unreadable item is reported as
        // corrupt rather than as a generation conflict.
        expectError(StoreCase::corruptBundle, [&] {
            store.replace(DedicatedIPCredentialBundle::make(1, scope, {secret(1), secret(2)}, {}, {}, {}, {}, {}),
                          scope, 0);
        });
        // Without an expected generation, removal needs nothing from the stored bundle, which
        // makes it the way out of a corrupt item.
        store.remove(scope, std::nullopt);
        EXPECT_EQ(storedText(scope), std::nullopt);
    }

    // A bundle copied under another scope's item belongs to the first scope.
    const DedicatedIPCredentialScope other("account-two", "https://api.example.com");
    store.createIfMissing(scope);
    // The copied text still carries the scopeDigest of account-one.
    putText(other, *storedText(scope));
    expectError(StoreCase::corruptBundle, [&] { store.load(other); });
}

TEST_F(DedicatedIPCredentialStoreTest, RemovalChecksGenerationAndVerifies)
{
    // On a missing item, an expected generation has nothing to match and is a conflict, while an
    // unconditional removal does nothing.
    expectError(StoreCase::generationConflict, [&] { store.remove(scope, 1); });
    EXPECT_NO_THROW(store.remove(scope, std::nullopt));
    store.createIfMissing(scope);
    expectError(StoreCase::generationConflict, [&] { store.remove(scope, 2); });
    store.remove(scope, 1);
    EXPECT_EQ(store.load(scope), std::nullopt);

    store.createIfMissing(scope);
    // A keychain failure surfaces as the underlying credential store's error type, not as a case
    // of this store, and the item survives it.
    fixture.keychain->failNext(platform::keychainIO, {platform::MemoryKeychain::Operation::remove});
    EXPECT_THROW(store.remove(scope, 1), KorvelCredentialStoreError);
    EXPECT_TRUE(store.load(scope));
}

TEST_F(DedicatedIPCredentialStoreTest, WriteVerificationAndKeychainFailures)
{
    const auto fresh = store.createIfMissing(scope);
    const auto next = fresh.replacing();
    fixture.keychain->failNext(platform::keychainIO, {platform::MemoryKeychain::Operation::update});
    EXPECT_THROW(store.replace(next, scope, 1), KorvelCredentialStoreError);
    // A keychain that reports success but keeps the old item: the read-back catches it.
    fixture.keychain->failNext(platform::keychainSuccess, {platform::MemoryKeychain::Operation::update});
    expectError(StoreCase::verificationFailed, [&] { store.replace(next, scope, 1); });
    fixture.keychain->failNext(platform::keychainSuccess, {platform::MemoryKeychain::Operation::remove});
    expectError(StoreCase::verificationFailed, [&] { store.remove(scope, 1); });
    // None of the three faults changed the item, which is also why each attempt could pass 1 as
    // the expected generation.
    EXPECT_EQ(store.load(scope), fresh);
}

TEST_F(DedicatedIPCredentialStoreTest, RemoveAllKnownScopesCoversEveryEnvironmentOfTheAccount)
{
    // Same account but another address, hence a separate scope that the removal must find from the
    // account identifier alone.
    const DedicatedIPCredentialScope staging("account-one", "https://staging.example.com");
    const DedicatedIPCredentialScope otherAccount("account-two", "https://api.example.com");
    store.createIfMissing(scope);
    store.createIfMissing(staging);
    store.createIfMissing(otherAccount);
    store.removeAllKnownScopes("account-one");
    EXPECT_EQ(store.load(scope), std::nullopt);
    EXPECT_EQ(store.load(staging), std::nullopt);
    EXPECT_TRUE(store.load(otherAccount));
    // The shared beginning of both identifiers is rejected, not treated as a match for either
    // account.
    expectError(StoreCase::invalidScope, [&] { store.removeAllKnownScopes("account"); });
}

} // namespace
} // namespace dedicated_ip_credential_store_tests
} // namespace korvel
