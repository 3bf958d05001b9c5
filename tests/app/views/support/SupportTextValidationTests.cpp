// The rule the ticket screen and the store share for what may be sent: trimmed at both ends, counted in UTF-16
// code units.
#include "app/store/SupportTextValidation.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::testing {
namespace {

// The count is of pieces, not of UTF-16 units: 61 emoji make 122 units. A count of zero gives an
// empty string.
std::string repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Each of these samples has a different length in UTF-8 bytes than in UTF-16 units. The emoji is 4
// bytes and 2 units, the ideograph 3 bytes and 1 unit, so a rule that counted bytes would accept a
// lone ideograph.
const std::string emoji = "\U0001F600";          // 2 units
const std::string flag = "\U0001F1EF\U0001F1F5"; // 4 units
const std::string ideograph = "\u6F22";          // 1 unit
const std::string combining = "e\u0301";         // 2 units

TEST(SupportTextValidationTest, SubjectBoundsInUTF16Units)
{
    // The message is valid throughout, so the subject alone decides each case.
    const std::string message = "It stopped working.";
    struct Case {
        const char* name;
        std::string subject;
        bool accepted;
    };
    // The bounds are 2 and 120 units, both included. Thirty flags of 4 units make exactly 120, and
    // one more letter makes 121.
    const std::vector<Case> cases{
        {"one unit", "a", false},
        {"two units", "ab", true},
        {"120 units", repeat("a", 120), true},
        {"121 units", repeat("a", 121), false},
        {"one emoji is two units", emoji, true},
        {"one ideograph is one unit", ideograph, false},
        {"two ideographs", ideograph + ideograph, true},
        {"61 emoji are 122 units", repeat(emoji, 61), false},
        {"60 emoji are 120 units", repeat(emoji, 60), true},
        {"a flag is four units", repeat(flag, 30), true},
        {"a flag too many", repeat(flag, 30) + "a", false},
        {"a letter and its combining mark", combining, true},
        {"only white space", " \t\n\u3000\u00A0 ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizedSupportTicketInput(c.subject, message).has_value(), c.accepted) << c.name;
}

TEST(SupportTextValidationTest, TrimmedTextsAreWhatIsSent)
{
    // Trimming goes beyond ASCII blanks: the ideographic space and the no-break space at the ends
    // go too.
    const auto input = normalizedSupportTicketInput("  Hi \n", "\u3000 Line one\n\n  Line two\t\u00A0\r\n");
    ASSERT_TRUE(input);
    EXPECT_EQ(input->subject, "Hi");
    // Inner breaks, blank lines and spaces stay as typed.
    EXPECT_EQ(input->message, "Line one\n\n  Line two");
    // The line and paragraph separators are trimmed as well, which leaves the two-unit minimum.
    EXPECT_EQ(normalizedSupportReply("\u2028ok\u2029"), "ok");
    // A valid subject with a short message gives nothing at all.
    EXPECT_FALSE(normalizedSupportTicketInput("Subject", "x"));
    EXPECT_FALSE(normalizedSupportTicketInput("x", "A message"));
}

TEST(SupportTextValidationTest, MessageAndReplyShareOneRule)
{
    // Trimming comes before counting, so 4000 letters with five blanks after them still pass. 2000
    // emoji reach the limit of 4000 units, although they take 8000 bytes.
    const std::vector<std::pair<std::string, bool>> cases{
        {"x", false},
        {"xy", true},
        {repeat("a", 4000), true},
        {repeat("a", 4001), false},
        {repeat("a", 4000) + "  \n\n\t", true},
        {repeat(emoji, 2000), true},
        {repeat(emoji, 2000) + "a", false},
        {" \n\t \r\n", false},
    };
    // The subject is fixed and valid, so both functions are judged on the same text and must
    // agree.
    for (const auto& [text, accepted] : cases) {
        EXPECT_EQ(normalizedSupportReply(text).has_value(), accepted) << text.size();
        EXPECT_EQ(normalizedSupportTicketInput("Subject", text).has_value(), accepted) << text.size();
    }
    // The returned text is the trimmed one, not the input that passed the check.
    EXPECT_EQ(normalizedSupportReply(repeat("a", 4000) + "  \n")->size(), 4000u);
}

} // namespace
} // namespace korvel::testing
