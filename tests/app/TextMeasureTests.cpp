#include "platform/ui/TextMeasure.h"
#include "platform/ui/TextStyle.h"
#include "tests/app/AppViewTestSupport.h"

#include <QFontMetrics>
#include <QFontMetricsF>

namespace korvel {
namespace {

class TextMeasureTest : public AppViewTest {};

// A remembered answer is only ever the one its font, box, flags and text give: the same text in another font,
// width, alignment or script, asked in turn and again, gets its own.
TEST_F(TextMeasureTest, RememberedAnswersAreThoseOfTheirOwnInputs)
{
    const QString longText = QStringLiteral("Your connection is ready whenever you are, on any network you join");
    const QFont body = platform::font(platform::TextStyle::body, platform::FontScript::latin);
    const QFont title = platform::font(platform::TextStyle::title, platform::FontScript::latin);
    const QFont bold =
        platform::font(platform::TextStyle::body, platform::FontWeight::bold, platform::FontScript::latin);
    const QFont japanese = platform::font(platform::TextStyle::body, platform::FontScript::japanese);
    struct Case {
        QFont font;
        double width;
        int flags;
        QString text;
    };
    const Case cases[] = {
        {body, 120, Qt::TextWordWrap, longText},
        {title, 120, Qt::TextWordWrap, longText},
        {bold, 120, Qt::TextWordWrap, longText},
        {japanese, 120, Qt::TextWordWrap, QStringLiteral("接続の準備ができました。いつでもどうぞ。")},
        {body, 300, Qt::TextWordWrap, longText},
        {body, 120, Qt::TextWordWrap | Qt::AlignHCenter, longText},
        {body, 120, 0, longText},
        {body, 120, Qt::TextWordWrap, QStringLiteral("Ready")},
    };
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            const QRectF box(0, 0, c.width, 10000);
            EXPECT_EQ(platform::measuredTextRect(c.font, box, c.flags, c.text),
                      QFontMetricsF(c.font).boundingRect(box, c.flags, c.text))
                << c.text.toStdString() << " at " << c.width;
            const QRect whole = box.toRect();
            EXPECT_EQ(platform::measuredTextRect(c.font, whole, c.flags, c.text),
                      QFontMetrics(c.font).boundingRect(whole, c.flags, c.text))
                << c.text.toStdString() << " at " << c.width;
        }
    // More texts than are remembered: each still gets its own answer, the first ones too once pushed out.
    for (int i = 0; i < 200; ++i) {
        const QString text = QString(i % 37 + 1, u'w');
        const QRectF box(0, 0, 40 + i % 3, 10000);
        EXPECT_EQ(platform::measuredTextRect(body, box, Qt::TextWordWrap, text),
                  QFontMetricsF(body).boundingRect(box, Qt::TextWordWrap, text));
    }
}

} // namespace
} // namespace korvel
