/*
 * Asks platform::font for sixteen roles and checks that a repeated request shares its data with
 * the first answer and with no other role's. The first answers sit in a list parallel to the
 * roles, so one index pairs a role with its font. A last request from a second thread must compare
 * equal yet share nothing.
 */
#include "platform/ui/TextStyle.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <QFont>
#include <QStringList>

#include <thread>
#include <vector>

namespace korvel {
namespace {

using platform::FontScript;
using platform::FontWeight;
using platform::TextStyle;

class TextStyleTest : public AppViewTest {};

// On the GUI thread a role (style, weight, script) is one font handed out as copies, and no other role's; made on
// another thread it is the same font but a fresh one, whose engines are that thread's own.
TEST_F(TextStyleTest, EachRoleIsOneFontOnTheGuiThreadAndAFreshOneElsewhere)
{
    struct Role {
        TextStyle style;
        FontWeight weight;
        FontScript script;
    };
    std::vector<Role> roles;
    for (TextStyle style : {TextStyle::largeTitle, TextStyle::body, TextStyle::footnote, TextStyle::caption})
        for (FontWeight weight : {FontWeight::regular, FontWeight::semibold})
            for (FontScript script : {FontScript::latin, FontScript::japanese})
                roles.push_back({style, weight, script});
    // Holding these copies unmodified is what the later isCopyOf checks rest on; a setter called
    // on one would detach it.
    std::vector<QFont> first;
    for (const Role& role : roles)
        first.push_back(platform::font(role.style, role.weight, role.script));

    const QFont regular = platform::font(TextStyle::body, FontWeight::regular, FontScript::latin);
    const QFont semibold = platform::font(TextStyle::body, FontWeight::semibold, FontScript::latin);
    EXPECT_EQ(regular.weight(), QFont::Normal);
    EXPECT_EQ(semibold.weight(), QFont::DemiBold);
    for (std::size_t i = 0; i < roles.size(); ++i) {
        const Role& role = roles[i];
        const QFont again = platform::font(role.style, role.weight, role.script);
        SCOPED_TRACE(::testing::Message() << "style " << int(role.style) << ", weight " << int(role.weight)
                                          << ", script " << int(role.script));
        // Comparing with == would also pass for a font built anew with equal attributes; isCopyOf
        // needs shared data.
        EXPECT_TRUE(again.isCopyOf(first[i]));
        EXPECT_EQ(again.pixelSize(), platform::pixelSize(role.style));
        EXPECT_EQ(again.weight(), role.weight == FontWeight::regular ? QFont::Normal : QFont::DemiBold);
        const QStringList families = again.families();
        // A wrong count ends the test here, since first() and last() need a non-empty list.
        ASSERT_EQ(families.size(), 2);
        if (role.script == FontScript::japanese) {
            EXPECT_EQ(families.first(), QStringLiteral("Noto Sans CJK JP"));
        } else {
            EXPECT_EQ(families.last(), QStringLiteral("Noto Sans CJK SC"));
        }
        // For i = 0 this compares entries 1 to 15; entry i itself is the copy expected above.
        for (std::size_t j = 0; j < roles.size(); ++j) {
            if (j != i) {
                EXPECT_FALSE(again.isCopyOf(first[j])) << "the role at " << j;
            }
        }
    }

    QFont elsewhere;
    // The join finishes the thread's write to elsewhere before the checks read it.
    std::thread([&] { elsewhere = platform::font(TextStyle::body, FontWeight::regular, FontScript::latin); }).join();
    EXPECT_EQ(elsewhere, regular);
    EXPECT_FALSE(elsewhere.isCopyOf(regular));
}

} // namespace
} // namespace korvel
