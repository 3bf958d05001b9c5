/*
 * Fixes how trusted Wi-Fi names are cleaned, refused and kept as one text. Single names go through
 * the normalising function; lists go through decoding and encoding, which together yield the
 * canonical text. Loading and saving then carry that text between a keychain item and an older
 * preference, here both in memory. The storage tests share one rule: the older value goes only
 * when the keychain change has not failed.
 */
#include "app/views/settings/TrustedWiFiEditor.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <gtest/gtest.h>

using namespace korvel;
using korvel::platform::MemoryKeychain;

namespace {

TEST(TrustedWiFiNameTest, NormalisingKeepsNamesAndRefusesAddressLikeShapes)
{
    struct Case {
        const char* typed;
        // Empty both for a blank name and for a refused one; the result does not tell the two
        // apart.
        const char* stored;
    };
    const Case cases[] = {
        {"Home", "Home"},
        {"  Café Wi-Fi \u3000", "Café Wi-Fi"},
        {"Ho\tme\u200b\n", "Home"}, // control, format and newline scalars go, neighbours join
        {"\u00a0\u00a0", ""},       // blank
        {"12345678901234567890123456789012", "12345678901234567890123456789012"},
        {"123456789012345678901234567890123", ""}, // 33 bytes: refused, never shortened
        {"日本語のネットワーク名前です", ""},      // 42 bytes of UTF-8
        {"https://example.net", ""},
        {"ftp://x", ""},
        {"me@example.com", ""},
        {"me @example.com", "me @example.com"}, // a space: not an e-mail address
        {"me@localhost", "me@localhost"},
        {"192.168.1.1", ""},
        {"010.+7.-0.255", ""}, // leading zeros and signs still read as numbers
        {"192.168.1.256", "192.168.1.256"},
        {"1.2.3", "1.2.3"},
        {"fe80::1", ""},
        {"::", ""},
        {"cafe:babe", "cafe:babe"}, // one colon
        {"AA:bb:cc:dd:ee:ff", ""},
        {"aa-bb-cc-dd-ee-ff", ""},
        {"aa:bb-cc:dd-ee:ff", "aa:bb-cc:dd-ee:ff"}, // mixed separators
        {"123456789012", ""},                       // twelve hex digits
        {"3F2504E0-4F89-41D3-9A0C", "3F2504E0-4F89-41D3-9A0C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(normalizedTrustedWiFiName(c.typed), c.stored);
    }
}

TEST(TrustedWiFiNameTest, AUUIDIsARefusedShape)
{
    // Longer than a name may be, so only the shape test itself sees one.
    EXPECT_TRUE(isRejectedTrustedWiFiName(" 3F2504E0-4F89-41D3-9A0C-0305E82C3301 "));
    // The last group needs twelve hex digits: here it has eleven, and on the next line twelve
    // characters of which the G is no hex digit.
    EXPECT_FALSE(isRejectedTrustedWiFiName("3F2504E0-4F89-41D3-9A0C-0305E82C330"));
    EXPECT_FALSE(isRejectedTrustedWiFiName("3F2504E0-4F89-41D3-9A0C-0305E82C330G"));
}

TEST(TrustedWiFiNameTest, TheStorageTextIsCanonical)
{
    // Line breaks of every kind split, repeats (also canonically equivalent ones) go, case counts, twelve at most.
    const std::string stored = "Home\r\nhome\rHOME\u2028Cafe\u0301\nCaf\u00e9\n\n 192.168.0.1 \nOffice";
    EXPECT_EQ(decodeTrustedWiFiNames(stored),
              (std::vector<std::string>{"Home", "home", "HOME", "Cafe\u0301", "Office"}));
    EXPECT_EQ(encodeTrustedWiFiNames(decodeTrustedWiFiNames(stored)), "Home\nhome\nHOME\nCafe\u0301\nOffice");

    std::vector<std::string> many;
    // Fourteen different names, "net 0" to "net 13", so that only the limit can shorten the list
    // and not the removal of repeats.
    for (int i = 0; i < 14; ++i)
        many.push_back("net " + std::to_string(i));
    const auto encoded = encodeTrustedWiFiNames(many);
    EXPECT_EQ(decodeTrustedWiFiNames(encoded).size(), 12u);
    // A second round changes nothing, so text that is already canonical can be loaded and saved
    // again without drifting.
    EXPECT_EQ(encodeTrustedWiFiNames(decodeTrustedWiFiNames(encoded)), encoded);
    // A thirteenth name changes nothing.
    auto grown = decodeTrustedWiFiNames(encoded);
    grown.push_back("one more");
    EXPECT_EQ(encodeTrustedWiFiNames(grown), encoded);

    // The name to remove is cleaned first and then compared by canonical equivalence, so the
    // padded, decomposed spelling removes the composed one. Case still counts, so "home" leaves
    // "Home" alone.
    EXPECT_EQ(removingTrustedWiFiName(" Cafe\u0301 ", "Home\nCaf\u00e9\nOffice"), "Home\nOffice");
    EXPECT_EQ(removingTrustedWiFiName("home", "Home\nOffice"), "Home\nOffice");
    // A refused name matches nothing, yet the text still comes back canonical: the blank line and
    // the second "Home" are gone.
    EXPECT_EQ(removingTrustedWiFiName("https://x", "Home\n\nHome"), "Home");
}

class TrustedWiFiStorageTest : public ::testing::Test {
protected:
    // Members are initialised before the constructor body runs, so the keychain exists when it is
    // installed, and each test starts with an empty one.
    TrustedWiFiStorageTest() { platform::KeychainStores::setDataProtection(keychain); }

    // No value means no item, which is not the same as an item with an empty text; the tests below
    // depend on the difference.
    std::optional<std::string> item() const { return store.string(credentialitems::trustedWiFiNames.name); }
    // The fault is tied to the name of this one item and stays until clearFaults(), so a test can
    // fail a write and then let the same step succeed.
    void failWrites()
    {
        keychain->failNext(-25308, {std::nullopt, std::nullopt, std::string(credentialitems::trustedWiFiNames.name)},
                           MemoryKeychain::always);
    }

    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    platform::MemoryDefaults defaults;
    KorvelCredentialStore store{KorvelCredentialStore::defaultService,
                                KorvelCredentialStore::keychain().accessibility()};
};

TEST_F(TrustedWiFiStorageTest, LoadingRewritesTheItemCanonicallyAndDropsTheLegacyValue)
{
    store.set(std::string("Home\nHome\nme@example.com\nOffice"), credentialitems::trustedWiFiNames.name);
    // The item wins over the older value: "Old" is neither merged in nor returned, only dropped.
    defaults.set(preferences::trustedWiFiNames.key, std::string("Old"));
    EXPECT_EQ(loadTrustedWiFiNamesStorage(defaults, store), "Home\nOffice");
    EXPECT_EQ(item(), "Home\nOffice");
    EXPECT_FALSE(defaults.object(preferences::trustedWiFiNames.key));

    // An empty item is an item: the legacy value is not consulted.
    store.set(std::string(""), credentialitems::trustedWiFiNames.name);
    defaults.set(preferences::trustedWiFiNames.key, std::string("Old"));
    EXPECT_EQ(loadTrustedWiFiNamesStorage(defaults, store), "");
    EXPECT_FALSE(defaults.object(preferences::trustedWiFiNames.key));
}

TEST_F(TrustedWiFiStorageTest, TheLegacyValueMovesOnlyWhenTheWriteSucceeds)
{
    defaults.set(preferences::trustedWiFiNames.key, std::string("Cafe\nCafe"));
    failWrites();
    // After a failed move the load returns nothing, not the names it could not store.
    EXPECT_EQ(loadTrustedWiFiNamesStorage(defaults, store), "");
    // The raw text stays as it was, repeat included, so the next load starts from the same input.
    EXPECT_EQ(defaults.string(preferences::trustedWiFiNames.key), "Cafe\nCafe") << "kept for the next load";

    keychain->clearFaults();
    EXPECT_EQ(loadTrustedWiFiNamesStorage(defaults, store), "Cafe");
    EXPECT_EQ(item(), "Cafe");
    EXPECT_FALSE(defaults.object(preferences::trustedWiFiNames.key));

    // Nothing acceptable in it: both go.
    store.remove(credentialitems::trustedWiFiNames.name);
    // The item was removed first, because an existing one would keep the load from looking at this
    // value.
    defaults.set(preferences::trustedWiFiNames.key, std::string("10.0.0.1"));
    EXPECT_EQ(loadTrustedWiFiNamesStorage(defaults, store), "");
    EXPECT_FALSE(item());
    EXPECT_FALSE(defaults.object(preferences::trustedWiFiNames.key));
    EXPECT_EQ(loadTrustedWiFiNamesStorage(defaults, store), "") << "nothing stored anywhere";
}

TEST_F(TrustedWiFiStorageTest, SavingStoresTheCanonicalTextAndAnEmptyListDeletesTheItem)
{
    defaults.set(preferences::trustedWiFiNames.key, std::string("Old"));
    failWrites();
    saveTrustedWiFiNamesStorage("Home", defaults, store);
    // The failed save has left no item behind, so the older value is still the only copy.
    EXPECT_FALSE(item());
    EXPECT_TRUE(defaults.object(preferences::trustedWiFiNames.key)) << "a failed save keeps the legacy value";

    keychain->clearFaults();
    saveTrustedWiFiNamesStorage(" Home \nHome", defaults, store);
    EXPECT_EQ(item(), "Home");
    EXPECT_FALSE(defaults.object(preferences::trustedWiFiNames.key));

    defaults.set(preferences::trustedWiFiNames.key, std::string("Old"));
    // A lone line break holds no name. The item is deleted rather than stored empty, and the older
    // value goes too; otherwise the next load would bring "Old" back.
    saveTrustedWiFiNamesStorage("\n", defaults, store);
    EXPECT_FALSE(item());
    EXPECT_FALSE(defaults.object(preferences::trustedWiFiNames.key));
}

} // namespace
