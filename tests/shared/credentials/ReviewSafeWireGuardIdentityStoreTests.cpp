/*
 * Exercises the store that keeps WireGuard private keys in the keychain under account names
 * derived from their public keys. The tests run it against an in-memory keychain that records
 * calls and can be told to answer the next matching call with a given status; items are also
 * planted directly, to set up states the store would not create itself. They cover loading,
 * rotation and deletion, the move from the older single account name, and the separate service
 * used when running in the extension. A recurring rule is that an item which does not match the
 * requested key is left alone.
 */
#include "tests/shared/credentials/CredentialsTestSupport.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/tunnel/DirectSystemKeychain.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"

#include <gtest/gtest.h>

namespace korvel {
namespace review_safe_wire_guard_identity_store_tests {
namespace {

using credtest::KeychainFixture;
using credtest::Location;
using platform::KeychainItem;
using platform::MemoryKeychain;
using E = ReviewSafeWireGuardIdentityError;
using Store = ReviewSafeWireGuardIdentityStore;

const std::string service = "com.korvel.vpn.review-safe-wireguard";

// The same seed gives the same key pair, so a test can plant the private key and ask for the
// public key without storing anything first.
ReviewSafeWireGuardIdentity identityFor(std::uint8_t seed)
{
    return ReviewSafeWireGuardIdentity::fromPrivateKey(Bytes(32, seed));
}

// Turns the expected exception into a comparable value. If nothing is thrown it records a failure,
// so the value returned after that is a mere filler and cannot make a test pass. Exceptions of
// other types are not caught.
E::Case caseOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const E& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no identity error";
    return E::Case::keychainRead;
}

class IdentityStoreTest : public ::testing::Test {
protected:
    // Goes around the store, so damaged, foreign or older items can be put in place without its
    // checks. The access group must be the one appItem asks for.
    void seedApp(const std::string& account, const Bytes& data)
    {
        KeychainItem item;
        item.attributes.service = service;
        item.attributes.account = account;
        item.attributes.accessGroup = sharedKeychainAccessGroup;
        item.data = data;
        fixture.keychain->insert(item);
    }
    std::optional<Bytes> appItem(const std::string& account)
    {
        return fixture.keychain->storedData(service, account, std::string(sharedKeychainAccessGroup));
    }

    // Declared before the store, so the keychain is set up before the store is constructed and
    // outlives it.
    KeychainFixture fixture;
    Store store;
};

// The hash covers the decoded key bytes, not the base64 text. The length is fixed: 9 characters
// for "identity-" and 64 hex digits make 73.
TEST_F(IdentityStoreTest, accountNameDerivesFromThePublicKey)
{
    auto identity = identityFor(9);
    auto raw = text::base64Decode(identity.publicKeyBase64);
    EXPECT_EQ(Store::account(identity.publicKeyBase64), "identity-" + crypto::sha256Hex(*raw));
    EXPECT_EQ(Store::account(identity.publicKeyBase64).size(), 73u);
}

TEST_F(IdentityStoreTest, malformedExpectedKeysFailBeforeAnyKeychainAccess)
{
    auto key = identityFor(3).publicKeyBase64;
    // The last sample is proper base64 and, like a real key, 44 characters long, but decodes to 31
    // bytes; checking the text length would not catch it. The space and the newline show that the
    // text is not trimmed.
    for (std::string bad : {std::string("not base64!"), " " + key, key + "\n",
                            credtest::publicKeyBase64ForSeed(1).substr(4), text::base64Encode(Bytes(31, 1))}) {
        EXPECT_EQ(caseOf([&] { store.load(bad); }), E::Case::publicKeyMismatch) << bad;
        EXPECT_EQ(caseOf([&] { store.deleteIdentity(bad); }), E::Case::publicKeyMismatch) << bad;
    }
    // Proves that the key is checked first: not even a read was made for any of the samples.
    EXPECT_TRUE(fixture.keychain->calls().empty());
}

// Follows one key through its whole life. 32 bytes give 44 base64 characters, and after the
// deletion a load reports a missing identity, not a read error.
TEST_F(IdentityStoreTest, rotateStoresAFreshKeyThatLoadsBack)
{
    auto identity = store.rotate();
    EXPECT_EQ(identity.privateKeyData.size(), 32u);
    EXPECT_EQ(identity.publicKeyBase64.size(), 44u);
    EXPECT_EQ(store.load(identity.publicKeyBase64), identity);
    auto items = fixture.keychain->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].attributes.accessibility, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    store.deleteIdentity(identity.publicKeyBase64);
    EXPECT_EQ(fixture.keychain->count(), 0u);
    EXPECT_EQ(caseOf([&] { store.load(identity.publicKeyBase64); }), E::Case::identityMissing);
}

TEST_F(IdentityStoreTest, damagedItemsAreNeitherLoadedNorDeleted)
{
    auto identity = identityFor(4);
    // Stored under the right account name but one byte short. Deletion reads the item before
    // removing it, so it fails in the same way as the load and the item stays.
    seedApp(Store::account(identity.publicKeyBase64), Bytes(31, 4));
    EXPECT_EQ(caseOf([&] { store.load(identity.publicKeyBase64); }), E::Case::invalidPrivateKey);
    EXPECT_EQ(caseOf([&] { store.deleteIdentity(identity.publicKeyBase64); }), E::Case::invalidPrivateKey);
    EXPECT_EQ(fixture.keychain->count(), 1u);
}

// The older account name says nothing about which key it holds, so the store must compare the key
// before it uses, moves or deletes the item.
TEST_F(IdentityStoreTest, legacyItemMigratesOnlyWhenItMatches)
{
    auto identity = identityFor(5);
    auto other = identityFor(6);
    seedApp(Store::legacyAccountName, other.privateKeyData);
    EXPECT_EQ(caseOf([&] { store.load(identity.publicKeyBase64); }), E::Case::publicKeyMismatch);
    EXPECT_TRUE(appItem(Store::legacyAccountName));

    store.deleteIdentity(identity.publicKeyBase64); // neither item: succeeds, keeps the foreign legacy item
    EXPECT_TRUE(appItem(Store::legacyAccountName));

    // Asking for the key that the older item does hold moves it: the bytes appear under the
    // derived name and the older item goes. The second load is then served from the new place, and
    // one item remains in all.
    EXPECT_EQ(store.load(other.publicKeyBase64), other);
    EXPECT_FALSE(appItem(Store::legacyAccountName));
    EXPECT_EQ(appItem(Store::account(other.publicKeyBase64)), other.privateKeyData);
    EXPECT_EQ(store.load(other.publicKeyBase64), other);
    EXPECT_EQ(fixture.keychain->count(), 1u);
}

TEST_F(IdentityStoreTest, legacyMigrationKeepsTheLegacyKeyWhenTheNewAccountHoldsOtherBytes)
{
    auto identity = identityFor(5);
    seedApp(Store::legacyAccountName, identity.privateKeyData);
    // The new account is taken by other bytes that the read does not see (a concurrent writer).
    fixture.keychain->failNext(platform::keychainItemNotFound,
                               MemoryKeychain::CallFilter{MemoryKeychain::Operation::copyData, service,
                                                          Store::account(identity.publicKeyBase64)});
    // Planted after the failure is armed. The filter names copyData, so the failure waits for the
    // store's read: the store sees no item, goes on to the older one, and its write then meets
    // these bytes.
    seedApp(Store::account(identity.publicKeyBase64), Bytes(32, 0x55));
    try {
        store.load(identity.publicKeyBase64);
        FAIL();
    } catch (const E& e) {
        // The comparison includes the status, so the duplicate must be reported as such.
        EXPECT_EQ(e, E(E::Case::keychainWrite, platform::keychainDuplicateItem));
    }
    // The older item may be the last copy of this key, so it must survive a migration that did not
    // succeed.
    EXPECT_EQ(appItem(Store::legacyAccountName), identity.privateKeyData);
}

// The same collision, but the bytes already there are the right ones. The duplicate then counts as
// a completed write, and the older item can go.
TEST_F(IdentityStoreTest, legacyMigrationWithAnEqualDuplicateRemovesTheLegacyItem)
{
    auto identity = identityFor(5);
    seedApp(Store::legacyAccountName, identity.privateKeyData);
    fixture.keychain->failNext(platform::keychainItemNotFound,
                               MemoryKeychain::CallFilter{MemoryKeychain::Operation::copyData, service,
                                                          Store::account(identity.publicKeyBase64)});
    seedApp(Store::account(identity.publicKeyBase64), identity.privateKeyData);
    EXPECT_EQ(store.load(identity.publicKeyBase64), identity);
    EXPECT_FALSE(appItem(Store::legacyAccountName));
}

// Nothing is stored under the derived name, yet the key must not live on under the older one. A
// foreign key in that place is kept, as the migration test shows.
TEST_F(IdentityStoreTest, deleteRemovesAMatchingLegacyItem)
{
    auto identity = identityFor(8);
    seedApp(Store::legacyAccountName, identity.privateKeyData);
    store.deleteIdentity(identity.publicKeyBase64);
    EXPECT_EQ(fixture.keychain->count(), 0u);
}

TEST_F(IdentityStoreTest, deleteVerifiesTheRemoval)
{
    auto identity = store.rotate();
    // Makes the next removal report success without taking the item away, so the store can notice
    // it only by looking again.
    fixture.keychain->failNext(platform::keychainSuccess,
                               MemoryKeychain::CallFilter{MemoryKeychain::Operation::remove});
    EXPECT_EQ(caseOf([&] { store.deleteIdentity(identity.publicKeyBase64); }),
              E::Case::keychainDeleteVerificationFailed);
}

TEST_F(IdentityStoreTest, keychainStatusesBecomeTypedErrors)
{
    auto identity = identityFor(2);
    // No filter, so the first keychain call of any kind gets this status; for a load that is the
    // read.
    fixture.keychain->failNext(platform::keychainInteractionNotAllowed);
    try {
        store.load(identity.publicKeyBase64);
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e, E(E::Case::keychainRead, platform::keychainInteractionNotAllowed));
        EXPECT_EQ(e.errorDescription(), "The local VPN identity could not be read securely.");
    }
    // Limited to add, so the failure hits the write itself and comes out as a write error with its
    // status.
    fixture.keychain->failNext(platform::keychainIO, MemoryKeychain::CallFilter{MemoryKeychain::Operation::add});
    try {
        store.rotate();
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e, E(E::Case::keychainWrite, platform::keychainIO));
    }
}

TEST_F(IdentityStoreTest, deleteAllClearsTheServiceAndVerifies)
{
    // Deleting from an empty keychain is not an error.
    store.deleteAll();
    store.rotate();
    store.rotate();
    // The older item belongs to the same service, so clearing by service takes it along with both
    // rotated keys.
    seedApp(Store::legacyAccountName, identityFor(1).privateKeyData);
    store.deleteAll();
    EXPECT_EQ(fixture.keychain->count(), 0u);

    store.rotate();
    fixture.keychain->failNext(platform::keychainSuccess,
                               MemoryKeychain::CallFilter{MemoryKeychain::Operation::remove});
    EXPECT_EQ(caseOf([&] { store.deleteAll(); }), E::Case::keychainDeleteVerificationFailed);
}

// In the app the call is refused before anything is written, although the key pair is valid. After
// the switch to the extension the same arguments succeed.
TEST_F(IdentityStoreTest, storeDirectOnlyInTheExtension)
{
    auto identity = identityFor(7);
    EXPECT_EQ(caseOf([&] { store.storeDirect(identity.privateKeyData, identity.publicKeyBase64); }),
              E::Case::invalidPrivateKey);
    EXPECT_EQ(fixture.keychain->count(), 0u);

    KeychainFixture::setLocation(Location::extension);
    store.storeDirect(identity.privateKeyData, identity.publicKeyBase64);
    // Forgets the calls of the first store, so the count below covers the repeat alone: one read
    // and no write.
    fixture.keychain->clearCalls();
    store.storeDirect(identity.privateKeyData, identity.publicKeyBase64);
    ASSERT_EQ(fixture.keychain->calls().size(), 1u);
    EXPECT_EQ(fixture.keychain->calls()[0].operation, MemoryKeychain::Operation::copyData)
        << "the key stored as it is: looked at, not written again";
    EXPECT_EQ(fixture.keychain->storedData(service + ".direct-system", Store::account(identity.publicKeyBase64)),
              identity.privateKeyData);
    // Load takes no hint of where to look; in the extension it finds the key under the
    // direct-system service.
    EXPECT_EQ(store.load(identity.publicKeyBase64), identity);
    // The pair must match even when the account already exists: seed 8 does not produce the public
    // key of seed 7.
    EXPECT_EQ(caseOf([&] { store.storeDirect(identityFor(8).privateKeyData, identity.publicKeyBase64); }),
              E::Case::publicKeyMismatch);
}

TEST_F(IdentityStoreTest, extensionNeverConsultsTheLegacyItem)
{
    auto identity = identityFor(7);
    KeychainFixture::setLocation(Location::extension);
    // Planted in the extension's own service with the very key asked for, so a store that looked
    // at the older name would find it and the test would fail.
    KeychainItem legacy;
    legacy.attributes.service = service + ".direct-system";
    legacy.attributes.account = Store::legacyAccountName;
    legacy.data = identity.privateKeyData;
    fixture.keychain->insert(legacy);
    EXPECT_EQ(caseOf([&] { store.load(identity.publicKeyBase64); }), E::Case::identityMissing);

    // In the extension a read failure surfaces as KeychainStatusError, not as an identity error,
    // so caseOf would not catch it.
    fixture.keychain->failNext(platform::keychainIO);
    EXPECT_THROW(store.load(identity.publicKeyBase64), KeychainStatusError);
}

// A plain TEST, so it sets up its own keychain, again ahead of the store.
TEST(ReviewSafeWireGuardIdentity, publicKeysCompareAsText)
{
    KeychainFixture fixture;
    Store store;
    auto stored = store.rotate();
    // Drops the single '=' that ends the base64 of 32 bytes. The remaining 43 characters still
    // carry the whole key, but the text differs and is rejected.
    std::string unpadded = stored.publicKeyBase64.substr(0, stored.publicKeyBase64.size() - 1);
    EXPECT_EQ(caseOf([&] { store.load(unpadded); }), E::Case::publicKeyMismatch);
    // One byte too many fails at construction; the tests above cover a stored key that is one byte
    // short.
    EXPECT_THROW(ReviewSafeWireGuardIdentity::fromPrivateKey(Bytes(33, 1)), E);
}

} // namespace
} // namespace review_safe_wire_guard_identity_store_tests
} // namespace korvel
