/*
 * Checks how an invitation link becomes a stored referral code and when that code can be read
 * back. Capturing takes a parsed URL, a defaults store and a time, and writes one dictionary with
 * the code and its expiry; a refused link leaves the store as it was. Reading takes the store and
 * a time, and gives the code only while the entry is well formed and not expired. The time is an
 * argument throughout, so expiry is tested without waiting.
 */
#include "app/referral/PendingReferral.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/testing/MemoryDefaults.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Fixed in place of the clock, so that expiry values can be compared exactly.
const Date now = Date::fromUnixSeconds(1'800'000'000);

// The build's bundle names the web site.
class PendingReferral : public AppViewTest {};

// Dereferences the parse result unchecked, so the text must be a well-formed URL. Links that
// capture should refuse still have to parse.
platform::URL url(std::string_view text)
{
    return *platform::URL::parse(text);
}

TEST_F(PendingReferral, CaptureTable)
{
    struct Case {
        const char* link;
        // Three cases in one field: nullopt means the link is refused, a text is the expected
        // code, and a null pointer means 32 letters A, the code from link32.
        std::optional<const char*> stored;
    };
    // A code has 4 to 32 characters: "ab12" and 32 letters are taken, "abc" and 33 letters are
    // refused. The link strings are named variables because the table keeps only their c_str()
    // pointers.
    const std::string host32(32, 'a');
    const std::string link32 = "https://korvelvpn.com/r/" + host32;
    const std::string link33 = "https://korvelvpn.com/r/" + std::string(33, 'a');
    // A link needs https, the bare or www host in any case, and a path of exactly r or p plus the
    // code, with empty path segments ignored. Percent escapes are decoded before the code is
    // checked: "%61b12" becomes "ab12" and is stored as "AB12", while an escaped space or slash is
    // refused.
    const Case cases[] = {
        {"https://korvelvpn.com/r/ab12", "AB12"},
        {"https://www.korvelvpn.com/p/ab12", "AB12"},
        {"https://KORVELVPN.com/r/ab12", "AB12"},
        {"https://korvelvpn.com:8443/r/ab12", "AB12"},
        {"https://korvelvpn.com/r/ab12/", "AB12"},
        {"https://korvelvpn.com//r//ab12", "AB12"},
        {"https://korvelvpn.com/r/ab12?utm=x#frag", "AB12"},
        {"https://korvelvpn.com/r/a_b-c", "A_B-C"},
        {"https://korvelvpn.com/r/%61b12", "AB12"},
        {link32.c_str(), nullptr},
        {"http://korvelvpn.com/r/ab12", std::nullopt},
        {"korvelvpn://korvelvpn.com/r/ab12", std::nullopt},
        {"https://shop.korvelvpn.com/r/ab12", std::nullopt},
        {"https://api.korvelvpn.com/r/ab12", std::nullopt},
        {"https://korvelvpn.com.evil.example/r/ab12", std::nullopt},
        {"https://korvelvpn.com/r/ab12/more", std::nullopt},
        {"https://korvelvpn.com/x/r/ab12", std::nullopt},
        {"https://korvelvpn.com/r", std::nullopt},
        {"https://korvelvpn.com/R/ab12", std::nullopt},
        {"https://korvelvpn.com/r/abc", std::nullopt},
        {link33.c_str(), std::nullopt},
        {"https://korvelvpn.com/r/ab.12", std::nullopt},
        {"https://korvelvpn.com/r/ab+12", std::nullopt},
        {"https://korvelvpn.com/r/ab%2012", std::nullopt},
        {"https://korvelvpn.com/r/ab%2F12", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new store for each row, so that an entry found for a refused link can only come from
        // that row.
        platform::MemoryDefaults store;
        const bool captured = capturePendingReferral(url(c.link), store, now);
        EXPECT_EQ(captured, c.stored.has_value()) << c.link;
        if (!c.stored) {
            EXPECT_FALSE(store.object(preferences::pendingReferral.key)) << c.link;
            continue;
        }
        const std::string expected = *c.stored ? *c.stored : std::string(32, 'A');
        EXPECT_EQ(pendingReferralCode(store, now), expected) << c.link;
        // The raw entry is read because pendingReferralCode does not return the expiry. std::get
        // throws if the entry or its expiry has another type, which fails the test as well.
        const auto stored =
            std::get<platform::DefaultsDictionary>(store.object(preferences::pendingReferral.key)->value);
        EXPECT_EQ(std::get<double>(stored.at("expiresAt").value), 1'800'000'000 + pendingReferralLifetime);
    }
}

TEST_F(PendingReferral, ExpiryAndReplacement)
{
    platform::MemoryDefaults store;
    ASSERT_TRUE(capturePendingReferral(url("https://korvelvpn.com/r/first1"), store, now));
    const Date expiry = Date::fromUnixSeconds(now.timeIntervalSince1970() + pendingReferralLifetime);
    // The lifetime is half open: the code can be read one second before the expiry and no longer
    // at the expiry itself.
    EXPECT_EQ(pendingReferralCode(store, Date::fromUnixSeconds(expiry.timeIntervalSince1970() - 1)), "FIRST1");
    EXPECT_EQ(pendingReferralCode(store, expiry), std::nullopt);
    EXPECT_TRUE(store.object(preferences::pendingReferral.key)) << "an expired code stays stored";

    // A rejected link leaves the entry; a later valid one replaces code and expiry.
    EXPECT_FALSE(capturePendingReferral(url("https://korvelvpn.com/r/no"), store, expiry));
    // The capture happens at the moment the first code expired. SECOND2 is readable at that same
    // time, so its lifetime is counted from its own capture.
    ASSERT_TRUE(capturePendingReferral(url("https://korvelvpn.com/p/second2"), store, expiry));
    EXPECT_EQ(pendingReferralCode(store, expiry), "SECOND2");

    removePendingReferral(store);
    // Read at the original time, when no captured code had expired yet, so the missing code is due
    // to the removal.
    EXPECT_EQ(pendingReferralCode(store, now), std::nullopt);
}

TEST_F(PendingReferral, StoredEntriesOfAnotherShapeReadAsNothing)
{
    // The expiry lies 100 seconds ahead, so an entry that uses it can only be refused for its
    // shape or its code.
    const double later = now.timeIntervalSince1970() + 100;
    using platform::DefaultsDictionary;
    using platform::DefaultsValue;
    struct Case {
        const char* what;
        DefaultsValue value;
        std::optional<std::string> code;
    };
    // The expiry may be a double or an integer, but not text: "2000000000" is later than now and
    // is refused for its type alone. The code has to be text, so the number 1234 is refused
    // although its digits would make a code.
    const Case cases[] = {
        {"not a dictionary", DefaultsValue{std::string("AB12")}, std::nullopt},
        {"no expiry", DefaultsValue{DefaultsDictionary{{"code", DefaultsValue{std::string("AB12")}}}}, std::nullopt},
        {"text expiry",
         DefaultsValue{DefaultsDictionary{{"code", DefaultsValue{std::string("AB12")}},
                                          {"expiresAt", DefaultsValue{std::string("2000000000")}}}},
         std::nullopt},
        {"integer expiry",
         DefaultsValue{DefaultsDictionary{{"code", DefaultsValue{std::string("AB12")}},
                                          {"expiresAt", DefaultsValue{std::int64_t(later)}}}},
         "AB12"},
        {"code not text",
         DefaultsValue{
             DefaultsDictionary{{"code", DefaultsValue{std::int64_t(1234)}}, {"expiresAt", DefaultsValue{later}}}},
         std::nullopt},
        // Read back, the code must still be a code: a hand-edited file cannot fill the form with anything else.
        {"edited code",
         DefaultsValue{DefaultsDictionary{{"code", DefaultsValue{std::string("AB 12<script>")}},
                                          {"expiresAt", DefaultsValue{later}}}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        platform::MemoryDefaults store;
        // Writes the entry directly, because capturePendingReferral would not produce these
        // shapes.
        store.set(preferences::pendingReferral.key, c.value);
        EXPECT_EQ(pendingReferralCode(store, now), c.code) << c.what;
        // Reading has no side effect: an entry that cannot be used is ignored, not deleted.
        EXPECT_TRUE(store.object(preferences::pendingReferral.key)) << c.what;
    }
}

} // namespace
} // namespace korvel
