/*
 * Tests the language picker and the symbol images, two separate parts of the interface that share
 * a view fixture. The picker tests build a language store on the fixture's defaults, act on the
 * combo box through its signal, and read the result from the store and the widgets. The symbol
 * tests look images up by name and inspect the rendered pixels for the requested colour.
 */
#include "app/copy/AppLanguageStore.h"
#include "app/views/AppLanguageSettingsPicker.h"
#include "platform/ui/SymbolImage.h"
#include "tests/app/AppViewTestSupport.h"

#include <QComboBox>
#include <QLabel>

namespace korvel {
namespace {

class LanguagePickerTest : public AppViewTest {};

TEST_F(LanguagePickerTest, RowsAreEachLanguageInItselfInFixedOrder)
{
    // The second argument gives the preferred languages; zh-Hans-CN has to lead to row 0 and to
    // Chinese labels.
    AppLanguageStore store(*defaults, {"zh-Hans-CN"});
    AppLanguageSettingsPicker picker(store, AppCopy::current());
    ASSERT_EQ(picker.menu()->count(), 3);
    EXPECT_EQ(picker.menu()->itemText(0).toStdString(), "简体中文");
    EXPECT_EQ(picker.menu()->itemText(1).toStdString(), "English");
    EXPECT_EQ(picker.menu()->itemText(2).toStdString(), "日本語");
    EXPECT_EQ(picker.label()->text().toStdString(), "语言");
    EXPECT_EQ(picker.menu()->currentIndex(), 0);
    EXPECT_EQ(picker.menu()->accessibleName().toStdString(), "语言");
    EXPECT_EQ(picker.menu()->accessibleDescription().toStdString(), "选择后立即更新科维VPN的界面语言");
    EXPECT_EQ(picker.menu()->objectName(), "appLanguagePicker");
}

TEST_F(LanguagePickerTest, ChoosingARowSetsTheStoreAndARebuiltPickerFollows)
{
    AppLanguageStore store(*defaults, {"en-US"});
    AppLanguageSettingsPicker picker(store, AppCopy::current());
    int changes = 0;
    // Counts the store's notifications, so that a repeated choice can be told from a real change.
    QObject::connect(&store, &ObservableObject::didChange, [&] { ++changes; });

    // Emitting activated() plays the part of a user choosing row 2, since setCurrentIndex()
    // doesn't send that signal. The emission alone doesn't move the combo box, so the text check
    // below shows that the picker updated its row.
    emit picker.menu()->activated(2);
    EXPECT_EQ(store.selection(), AppLanguage::japanese);
    EXPECT_EQ(picker.menu()->currentText().toStdString(), "日本語");
    // Japanese is already selected, so the second choice must not notify again and the count stays
    // at 1.
    emit picker.menu()->activated(2);
    EXPECT_EQ(changes, 1);

    // The label comes from the copy passed at construction, so a new picker is built with
    // AppCopy::current() read again after the choice.
    AppLanguageSettingsPicker rebuilt(store, AppCopy::current());
    EXPECT_EQ(rebuilt.label()->text().toStdString(), "言語");
    EXPECT_EQ(rebuilt.menu()->currentIndex(), 2);
}

class SymbolImageTest : public AppViewTest {};

TEST_F(SymbolImageTest, EveryUsedNameHasAnImage)
{
    // This list is kept by hand: a symbol that a view starts to use has to be added here to be
    // covered.
    const std::vector<std::string> used{"globe",
                                        "key.horizontal.fill",
                                        "trash.fill",
                                        "arrow.up.right.square.fill",
                                        "exclamationmark.circle.fill",
                                        "hand.raised.fill",
                                        "apple.logo",
                                        "clock.arrow.circlepath",
                                        "arrow.clockwise.circle.fill",
                                        "checkmark.circle.fill",
                                        "checkmark.circle",
                                        "exclamationmark.triangle.fill",
                                        "xmark.octagon.fill"};
    for (const auto& name : used) {
        EXPECT_TRUE(platform::SymbolImage::file(name).has_value()) << name;
        // Having a file is not enough; the image must also load and render at the requested size.
        const QPixmap image = platform::SymbolImage::pixmap(name, 16, Qt::red);
        EXPECT_FALSE(image.isNull()) << name;
    }
    // Covers names that the image table offers but the list above doesn't mention.
    for (auto name : platform::SymbolImage::knownNames()) {
        EXPECT_TRUE(platform::SymbolImage::file(name).has_value()) << name;
    }
    EXPECT_TRUE(platform::SymbolImage::pixmap("no.such.symbol", 16, Qt::red).isNull());
}

TEST_F(SymbolImageTest, SymbolsTakeTheirColour)
{
    const QImage image = platform::SymbolImage::pixmap("trash.fill", 32, QColor(184, 36, 41)).toImage();
    bool sawColour = false;
    // The break below leaves only the inner loop, so the outer condition tests sawColour as well.
    for (int y = 0; y < image.height() && !sawColour; ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Only fully opaque pixels count, because the blended edges of a shape can carry
            // rounded colour values. One match is enough.
            if (pixel.alpha() == 255 && pixel.red() == 184 && pixel.green() == 36) {
                sawColour = true;
                break;
            }
        }
    EXPECT_TRUE(sawColour);
}

} // namespace
} // namespace korvel
