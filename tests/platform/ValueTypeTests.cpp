/*
 * Checks how UUID and Date convert to and from text and numbers, and how the JSON helpers for
 * dates and binary data encode and decode them. Fixed inputs are compared with exact outputs, and
 * lists of malformed text must all be refused. Date tests rest on a time kept as seconds since the
 * start of 2001, with Unix time derived from it. The JSON tests pass values through encodeDate,
 * decodeDate, encodeData and decodeData, partly by way of writeJson and parseJson, and expect
 * DecodingError or EncodingError on failure.
 */
#include "platform/json/Json.h"
#include "platform/types/Date.h"
#include "platform/types/UUID.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace korvel {
namespace {

TEST(UUID, RandomIsVersionFourWithTheStandardVariant)
{
    // Collects the text of each round, so a repeated UUID would leave fewer than 64 entries.
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const UUID uuid = UUID::random();
        // The high half of byte 6 holds the version, and the top two bits of byte 8 must be 10.
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes[8] & 0xC0, 0x80);
        const auto text = uuid.uuidString();
        // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a
        // hyphen come before it. It shows the same version nibble as byte 6.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(UUID::fromString(text), uuid);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, ParsesEitherCaseAndWritesUpperOrLower)
{
    const auto upper = UUID::fromString("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    const auto lower = UUID::fromString("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    // Stops here if parsing failed, because the lines below dereference the result. The comparison
    // with lower then also proves that lower holds a value.
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(upper->bytes[0], 0x0A);
    EXPECT_EQ(upper->bytes[15], 0x4D);
    EXPECT_EQ(lower->uuidString(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_EQ(upper->lowercaseString(), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

    // Several entries keep the full length of 36 characters, so a length check alone can't refuse
    // them: the shifted hyphen, the digit g, and the leading space or trailing newline that stands
    // in for a missing digit.
    const std::vector<std::string> invalid = {
        "",
        "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
        "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
        "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4",
        "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4dd",
        "0a1b2c3d-4e5f4-a6b-8c7d-9e0f1a2b3c4d",
        "0a1b2c3g-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
        " 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4",
        "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4\n",
    };
    for (const auto& text : invalid)
        EXPECT_FALSE(UUID::fromString(text)) << text;
}

TEST(Date, ConvertsBetweenReferenceAndUnixTime)
{
    // 978307200 is the Unix time of 2001-01-01T00:00:00Z, the zero point of Date.
    EXPECT_EQ(Date::fromUnixSeconds(978307200.0).secondsSinceReferenceDate, 0.0);
    EXPECT_EQ(Date::fromUnixMilliseconds(1500).timeIntervalSince1970(), 1.5);
    EXPECT_EQ(Date::fromUnixSeconds(-0.0015).unixMilliseconds(), -2); // rounds toward the past
    // 1999.9 ms becomes 1999, not 2000: the conversion takes the floor rather than the nearest
    // value.
    EXPECT_EQ(Date::fromUnixSeconds(1.9999).unixMilliseconds(), 1999);
    EXPECT_EQ(Date{10}.adding(std::chrono::milliseconds(500)), Date{10.5});
    EXPECT_EQ(Date{10}.timeIntervalSince(Date{4}), 6.0);
    EXPECT_LT(Date::distantPast(), Date::distantFuture());
    // Values beyond the range of int64 are clamped to its ends. A plain cast of such a double
    // would be undefined behaviour.
    EXPECT_EQ(Date{1e300}.unixMilliseconds(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Date{-1e300}.unixMilliseconds(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonDates, Iso8601WritesWholeSecondsInUtc)
{
    EXPECT_EQ(encodeDate(Date{0}, JsonDateStrategy::iso8601), "2001-01-01T00:00:00Z");
    // The .75 is dropped, not rounded up to second 20.
    EXPECT_EQ(encodeDate(Date::fromUnixSeconds(1797499099.75), JsonDateStrategy::iso8601), "2026-12-17T09:18:19Z");
    // Half a second before 1970 belongs to the last second of 1969. Cutting toward zero would give
    // 1970-01-01T00:00:00Z instead.
    EXPECT_EQ(encodeDate(Date::fromUnixSeconds(-0.5), JsonDateStrategy::iso8601), "1969-12-31T23:59:59Z");
    // 2000 is a leap year although it is divisible by 100, because it is also divisible by 400.
    EXPECT_EQ(encodeDate(Date::fromUnixSeconds(951782400), JsonDateStrategy::iso8601), "2000-02-29T00:00:00Z");
    EXPECT_THROW(encodeDate(Date{1e300}, JsonDateStrategy::iso8601), EncodingError);
}

TEST(JsonDates, Iso8601ReadsWholeSecondsWithZoneAndRefusesTheRest)
{
    EXPECT_EQ(decodeDate(JsonValue("2026-12-17T09:18:19Z"), JsonDateStrategy::iso8601),
              Date::fromUnixSeconds(1797499099));
    // The offset is subtracted to reach UTC: 11:18:19 at +02:00 is 09:18:19Z.
    EXPECT_EQ(decodeDate(JsonValue("2026-12-17T11:18:19+02:00"), JsonDateStrategy::iso8601),
              Date::fromUnixSeconds(1797499099));
    EXPECT_EQ(decodeDate(JsonValue("2024-02-29T00:00:00Z"), JsonDateStrategy::iso8601),
              Date::fromUnixSeconds(1709164800));
    // A zone west of UTC is added, not wrapped around in unsigned arithmetic (this once gave a date in 1890).
    EXPECT_EQ(decodeDate(JsonValue("2026-12-17T09:08:19-05:00"), JsonDateStrategy::iso8601),
              decodeDate(JsonValue("2026-12-17T14:08:19Z"), JsonDateStrategy::iso8601));
    // Adding the 45 minutes to 23:30 carries through the day, month and year to 00:15 on 1
    // January.
    EXPECT_EQ(decodeDate(JsonValue("2026-12-31T23:30:00-00:45"), JsonDateStrategy::iso8601),
              decodeDate(JsonValue("2027-01-01T00:15:00Z"), JsonDateStrategy::iso8601));
    // Some entries have the wrong shape, such as a fraction, no zone or a space for the T. Others
    // are well formed but out of range: month 13, 29 February in the common year 2025, hour 24 and
    // second 60, which must not roll over into the next unit.
    const std::vector<std::string> invalid = {
        "2026-12-17T09:18:19.5Z",
        "2026-12-17T09:18:19",
        "2026-12-17 09:18:19Z",
        "2026-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z",
        "2026-12-17T24:00:00Z",
        "2026-12-17T09:18:60Z",
        "2026-12-17T09:18:19Zx",
        "2026-12-17",
        "",
    };
    for (const auto& text : invalid) {
        try {
            decodeDate(JsonValue(text), JsonDateStrategy::iso8601);
            // Reached only if nothing was thrown. ADD_FAILURE records the text and lets the loop
            // go on to the remaining entries.
            ADD_FAILURE() << text;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Case::dataCorrupted) << text;
        }
    }
    // A number is the wrong JSON type for this strategy. Only the exception type is checked here,
    // not its kind.
    EXPECT_THROW(decodeDate(JsonValue(12), JsonDateStrategy::iso8601), DecodingError);
}

TEST(JsonDates, NumericStrategiesRoundTrip)
{
    const Date date = Date::fromUnixMilliseconds(1797499099123);
    const auto seconds = encodeDate(date, JsonDateStrategy::secondsSinceReferenceDate);
    EXPECT_EQ(seconds.get<double>(), date.secondsSinceReferenceDate);
    // Compares doubles exactly, so the written decimal text must carry enough digits to read back
    // as the same value.
    EXPECT_EQ(decodeDate(parseJson(writeJson(seconds)), JsonDateStrategy::secondsSinceReferenceDate), date);

    const auto millis = encodeDate(date, JsonDateStrategy::millisecondsSince1970);
    // Milliseconds must come out as a plain integer, with no exponent or fraction.
    EXPECT_EQ(writeJson(millis), "1797499099123");
    // A time ending in .123 seconds has no exact double, and the conversion back rounds down, so
    // this guards against losing a millisecond on the way.
    EXPECT_EQ(decodeDate(parseJson("1797499099123"), JsonDateStrategy::millisecondsSince1970).unixMilliseconds(),
              1797499099123);
    EXPECT_EQ(decodeDate(parseJson("0"), JsonDateStrategy::secondsSinceReferenceDate), Date{0});
    // A numeric string is not converted to a number; the JSON value itself has to be one.
    EXPECT_THROW(decodeDate(JsonValue("0"), JsonDateStrategy::millisecondsSince1970), DecodingError);
}

TEST(JsonData, Base64IsStandardPaddedAndStrict)
{
    EXPECT_EQ(encodeData({}), "");
    EXPECT_EQ(encodeData(bytesFromString("f")), "Zg==");
    EXPECT_EQ(encodeData(bytesFromString("fo")), "Zm8=");
    // These 24 bits split into the sextets 62, 63, 62, 63, which pins the standard characters +
    // and / for the last two places of the alphabet.
    EXPECT_EQ(encodeData(Bytes{0xfb, 0xff, 0xbf}), "+/+/");
    EXPECT_EQ(decodeData(JsonValue("+/+/")), (Bytes{0xfb, 0xff, 0xbf}));
    EXPECT_EQ(decodeData(JsonValue("Zm8=")), bytesFromString("fo"));
    EXPECT_EQ(decodeData(JsonValue("")), Bytes{});

    // Besides missing or surplus padding, whitespace and the URL alphabet, this covers unused
    // bits: Zg== is f, while the h in Zh== sets a low bit that belongs to no byte. Z=== carries
    // only six bits, too few for one byte.
    const std::vector<std::string> invalid = {"Zm8", "Zm8=\n", " Zm8=", "Zm 8=", "-_-_", "Zm8==", "Zh==", "Z==="};
    for (const auto& text : invalid) {
        try {
            decodeData(JsonValue(text));
            ADD_FAILURE() << text;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Case::dataCorrupted) << text;
        }
    }
    EXPECT_THROW(decodeData(JsonValue(3)), DecodingError);
}

TEST(JsonData, BytesAboveAsciiAreNeverBase64Characters)
{
    // The counter is an int because an unsigned char would wrap from 0xFF to 0 and never end the
    // loop.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        // Where char is signed these values are negative, so a decoder that used them directly as
        // a table index would read before the table.
        const char c = static_cast<char>(byte);
        // The byte is tried at the start of a later group, at the end of a group and as the very
        // first character. All three texts have a length divisible by four, so the length can't be
        // the reason for the refusal.
        for (const std::string& text :
             {std::string("Zm9v") + c + "m8=", std::string("Zm8") + c, c + std::string("m8=")}) {
            EXPECT_THROW(decodeData(JsonValue(text)), DecodingError) << byte;
        }
    }
}

} // namespace
} // namespace korvel
