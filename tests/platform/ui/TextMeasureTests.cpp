#include "platform/ui/MeasuredLabel.h"
#include "platform/ui/TextMeasure.h"
#include "platform/ui/TextStyle.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QLabel>

#include <functional>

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

// The label's remembered heights are those a plain QLabel in the same state gives, after each change to what the
// height depends on, at widths asked in turn and again.
TEST_F(TextMeasureTest, AMeasuredLabelAnswersAsAPlainLabelAfterEveryChange)
{
    const QString longText = QStringLiteral("Your connection is ready whenever you are, on any network you join");
    const QFont body = platform::font(platform::TextStyle::body, platform::FontScript::latin);
    const QFont title = platform::font(platform::TextStyle::title, platform::FontScript::latin);
    platform::MeasuredLabel measured(longText);
    QLabel plain(longText);
    for (QLabel* label : {static_cast<QLabel*>(&measured), &plain}) {
        label->setFont(body);
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
    }
    const struct {
        const char* change;
        std::function<void(QLabel&)> apply;
    } changes[] = {
        {"none", [](QLabel&) {}},
        {"text", [](QLabel& l) { l.setText(QStringLiteral("Ready")); }},
        {"longer text", [&](QLabel& l) { l.setText(longText + QStringLiteral(" and every other one")); }},
        {"font", [&](QLabel& l) { l.setFont(title); }},
        {"margin", [](QLabel& l) { l.setMargin(6); }},
        {"indent", [](QLabel& l) { l.setIndent(14); }},
        {"contents margins", [](QLabel& l) { l.setContentsMargins(4, 9, 4, 3); }},
        {"minimum width", [](QLabel& l) { l.setMinimumWidth(260); }},
        {"frame",
         [](QLabel& l) {
             l.setFrameStyle(QFrame::Box | QFrame::Plain);
             l.setLineWidth(3);
         }},
        {"alignment", [](QLabel& l) { l.setAlignment(Qt::AlignRight); }},
        {"one line", [](QLabel& l) { l.setWordWrap(false); }},
    };
    for (const auto& c : changes) {
        c.apply(measured);
        c.apply(plain);
        for (int round = 0; round < 2; ++round)
            for (int width : {80, 140, 220, 400, 140, 10})
                EXPECT_EQ(measured.heightForWidth(width), plain.heightForWidth(width)) << c.change << " at " << width;
    }
    // More widths than are kept.
    for (int width = 40; width < 300; width += 7)
        EXPECT_EQ(measured.heightForWidth(width), plain.heightForWidth(width)) << width;
}

} // namespace
} // namespace korvel
