#include "app/views/settings/TrustedWiFiEditor.h"
#include "tests/app/views/settings/SettingsTestSupport.h"

namespace korvel::test {
namespace {

// The boundaries of the name rules beside the cases tests/app covers.
TEST(TrustedWiFiNameRulesTest, BoundariesOfLengthAndShape)
{
    struct Case {
        const char* typed;
        bool accepted;
    };
    const Case cases[] = {
        {"日本語日本語日本語日本", false},              // eleven characters, 33 bytes
        {"日本語日本語日本語日ab", true},               // 32 bytes
        {"  abcdefghijklmnopqrstuvwxyz012345  ", true}, // 32 letters once trimmed
        {"Home\u200dNet", true},                        // a format character goes
        {"@home.net", true},                            // "@" first
        {"home.net@", true},                            // "@" last
        {"a@b@c.net", true},                            // three pieces
        {"a@bnet", true},                               // no dot after the "@"
        {"a:b", true},
        {"a:b:c", false},
        {"12345678901", true},   // eleven digits
        {"1234567890123", true}, // thirteen
        {"aabbccddeeff", false},
        {"aa:bb:cc:dd:ee", false},     // not six groups, but hex and colons: IPv6
        {"aaa:bb:cc:dd:ee:ff", false}, // only hex and colons: an IPv6 shape
        {"aa-bb-cc-dd-ee-fg", true},
        {"01234567-89ab-cdef-0123-456789ab", true}, // a short last group
        {"1.2.3.4.5", true},
        {"1.2.3.-1", true},
        {"1.2.3.99999999999999999999", true}, // past 64 bits: not a number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(!normalizedTrustedWiFiName(c.typed).empty(), c.accepted);
    }
    EXPECT_EQ(normalizedTrustedWiFiName("Home\u200dNet"), "HomeNet");
    EXPECT_TRUE(looksLikeUUID("01234567-89ab-cdef-0123-456789abcdef"));
}

TEST(TrustedWiFiNameRulesTest, EveryLineBreakSplitsTheStorageText)
{
    for (const char* separator : {"\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029", "\n\n\n"}) {
        SCOPED_TRACE(static_cast<int>(separator[0]));
        EXPECT_EQ(decodeTrustedWiFiNames(std::string("Home") + separator + "Office"),
                  (std::vector<std::string>{"Home", "Office"}));
    }
}

class TrustedWiFiLoadTest : public SettingsTest {};

TEST_F(TrustedWiFiLoadTest, ThirteenStoredNamesLoadAsTheFirstTwelveAndAreWrittenBack)
{
    std::vector<std::string> names;
    for (int i = 1; i <= 13; ++i)
        names.push_back("net " + std::to_string(i));
    std::string stored;
    for (const auto& name : names)
        stored += name + "\n";
    store.set(stored, credentialitems::trustedWiFiNames.name);
    const std::string loaded = loadTrustedWiFiNamesStorage(*defaults, store);
    EXPECT_EQ(decodeTrustedWiFiNames(loaded).size(), 12u);
    EXPECT_EQ(decodeTrustedWiFiNames(loaded).back(), "net 12");
    EXPECT_EQ(storedNames(), loaded);
}

} // namespace
} // namespace korvel::test
