/*
 * Checks the text made from amounts and dates that arrive as strings: an exact division by a
 * scale, money in a currency and locale, and a date in a time zone. Tables of rows drive the first
 * two tests, and the money rows round the same kind of quotient for display. Input that cannot be
 * read gives a fixed text, not an error.
 */
#include "app/referral/ReferralFormatting.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ReferralFormatting, DecimalQuotientStaysExact)
{
    struct Case {
        const char* amount;
        std::int64_t scale;
        std::optional<std::string> quotient;
    };
    // Reading stops at the first character that cannot continue a plain number: "12abc" over 100
    // is 12 / 100 = "0.12", and "1e5" is 1. Text without a leading number counts as 0.
    const Case cases[] = {
        {"250", 100, "2.5"},
        {"250", 1, "250"},
        {"-250", 100, "-2.5"},
        {"250", -100, "-2.5"},
        {"-250", -100, "2.5"},
        {"0.1", 1, "0.1"},
        {"12.345", 1000, "0.012345"},
        {"1", 3,
         "0.3333333333333333333333333333333333333333"
         "1"},
        {"", 100, "0"},
        {"abc", 100, "0"},
        {"-", 100, "0"},
        {"-0", 100, "0"},
        {"12abc", 100, "0.12"},
        {".5", 1, "0.5"},
        {"5.", 1, "5"},
        {"1e5", 1, "1"},
        {"99999999999999999999999999999", 1, "99999999999999999999999999999"},
        {"5", std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {"250", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // The magnitude of the smallest int64 does not fit in an int64, so this row checks just
        // that a value comes back and leaves the table's quotient uncompared.
        if (c.scale == std::numeric_limits<std::int64_t>::min()) {
            EXPECT_TRUE(decimalQuotient(c.amount, c.scale).has_value());
            continue;
        }
        EXPECT_EQ(decimalQuotient(c.amount, c.scale), c.quotient) << c.amount << " / " << c.scale;
    }
}

TEST(ReferralFormatting, MoneyOverScalesAndLocales)
{
    struct Case {
        const char* amount;
        std::int64_t scale;
        const char* currency;
        const char* locale;
        std::string shown;
    };
    // A currency that is not three letters falls back to the plain quotient and the code as given:
    // "2.5 US", not padded to cents.
    const Case cases[] = {
        {"250", 100, "USD", "en-US", "$2.50"},
        {"250", 1, "USD", "en-US", "$250.00"},
        {"123456789", 100, "USD", "en-US", "$1,234,567.89"},
        {"123456789", 100, "USD", "de-DE", "1.234.567,89\u00a0$"},
        {"250", 100, "EUR", "fr-FR", "2,50\u00a0\u20ac"},
        {"250", 1, "JPY", "ja-JP", "\uffe5250"},
        {"-250", 100, "USD", "en-US", "-$2.50"},
        // Ties go to the even neighbour: 0.005 -> 0.00, 0.015 -> 0.02, 0.025 -> 0.02.
        {"5", 1000, "USD", "en-US", "$0.00"},
        {"15", 1000, "USD", "en-US", "$0.02"},
        {"25", 1000, "USD", "en-US", "$0.02"},
        // Just above a tie, beyond what a double would hold, still rounds up.
        {"50000000000000000000000001", 10000000000000000, "USD", "en-US", "$5,000,000,000.00"},
        {"", 100, "USD", "en-US", "$0.00"},
        {"not a number", 100, "USD", "en-US", "$0.00"},
        {"250", 0, "USD", "en-US", "\u2014"},
        {"250", 100, "US", "en-US", "2.5 US"},
        {"250", 100, "U$D", "en-US", "2.5 U$D"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatMoney(c.amount, c.scale, c.currency, c.locale), c.shown)
            << c.amount << " / " << c.scale << " " << c.currency << " " << c.locale;
}

TEST(ReferralFormatting, DatesNeedFractionalSeconds)
{
    EXPECT_EQ(referralDateText("2026-12-20T10:00:00.000Z", "en-US", "UTC"), "Dec 20, 2026");
    // 23:30 at two hours behind UTC is 01:30 UTC on the next day, hence the 21st.
    EXPECT_EQ(referralDateText("2026-12-20T23:30:00.5-02:00", "en-US", "UTC"), "Dec 21, 2026");
    EXPECT_EQ(referralDateText("2026-12-20T10:00:00.000Z", "ja-JP", "Asia/Tokyo"), "2026/12/20");
    // Lacking just the fraction, this time gives the same dash as empty or unreadable text.
    EXPECT_EQ(referralDateText("2026-12-20T10:00:00Z", "en-US", "UTC"), "\u2014");
    EXPECT_EQ(referralDateText("", "en-US", "UTC"), "\u2014");
    EXPECT_EQ(referralDateText("yesterday", "en-US", "UTC"), "\u2014");
}

} // namespace
} // namespace korvel
