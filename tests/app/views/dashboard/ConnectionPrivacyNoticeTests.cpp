#include "app/copy/AppCopy.h"
#include "app/style/PremiumFont.h"
#include "app/views/dashboard/ConnectionPrivacyNoticeView.h"
#include "tests/app/views/dashboard/DashboardTestSupport.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLayout>

#include <optional>
#include <vector>

namespace korvel {
namespace {

class PrivacyNoticeTest : public AppViewTest {};

struct Shown {
    std::vector<QString> texts;
    std::vector<int> heights;
    bool operator==(const Shown&) const = default;
};

// The notice laid out and shown at a width, its labels in a font of their own when one is given.
Shown layOut(ConnectionPrivacyNoticeView& notice, int width, const std::optional<QFont>& font)
{
    const auto labels = notice.findChildren<QLabel*>();
    if (font)
        for (QLabel* label : labels)
            label->setFont(*font);
    notice.resize(width, notice.heightForWidth(width));
    notice.show();
    notice.layout()->activate();
    QCoreApplication::processEvents();
    Shown shown;
    for (QLabel* label : labels) {
        shown.texts.push_back(label->text());
        shown.heights.push_back(label->heightForWidth(label->width()));
    }
    return shown;
}

// The two-line texts remember what each width gave. Laid out at more widths than they remember, back at the
// first, and in another font, the notice shows at each width what a notice laid out at that width alone shows.
TEST_F(PrivacyNoticeTest, ItsTextsAtEachWidthAreWhatThatWidthAloneGives)
{
    const AppCopy& copy = AppCopy::current();
    ConnectionPrivacyNoticeView notice(copy, true);
    const auto alone = [&](int width, const std::optional<QFont>& font) {
        ConnectionPrivacyNoticeView fresh(copy, true);
        return layOut(fresh, width, font);
    };
    std::vector<int> widths;
    for (int width = 120; width <= 520; width += 40)
        widths.push_back(width);
    widths.push_back(120);
    widths.push_back(360);
    bool wrapped = false;
    for (const std::optional<QFont>& font :
         {std::optional<QFont>(), std::optional<QFont>(premiumFont(platform::TextStyle::title2))})
        for (int width : widths) {
            const Shown shown = layOut(notice, width, font);
            EXPECT_EQ(shown, alone(width, font)) << "at " << width << (font ? " in the larger font" : "");
            for (const QString& text : shown.texts)
                wrapped = wrapped || text.contains(QLatin1Char('\n'));
        }
    // Narrow widths put the rest of a text on its elided second line.
    EXPECT_TRUE(wrapped);
}

} // namespace
} // namespace korvel
