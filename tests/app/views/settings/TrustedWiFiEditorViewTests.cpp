/*
 * Checks the trusted Wi-Fi editor in two layers: the presentation, which decides from a draft and
 * the saved names whether Add is on and which rows show, and the widget built on it. The widget
 * keeps neither draft nor list for its owner: it reads and writes the draft through the two
 * functions it is given and reports Add and Remove through callbacks.
 */
#include "app/copy/AppCopy.h"
#include "app/views/settings/TrustedWiFiEditor.h"
#include "platform/ui/SymbolImage.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>

namespace korvel {
namespace trusted_wi_fi_editor_view_tests {
namespace {

using P = TrustedWiFiEditorPresentation;

// The names differ from one another, so a list of twelve is full by count and not shortened as
// repeats.
std::vector<std::string> numberedNames(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back("net " + std::to_string(i));
    return names;
}

class TrustedWiFiEditorViewTest : public AppViewTest {};

TEST_F(TrustedWiFiEditorViewTest, AddIsOnOnlyForANewAcceptableNameWhileThereIsRoom)
{
    const std::vector<std::string> home = {"Home"};
    struct Case {
        const char* draft;
        std::vector<std::string> names;
        bool canAdd;
    };
    // Add needs a draft that is acceptable once cleaned, is not yet saved and still finds room:
    // the same "new" passes beside eleven names and fails beside twelve. Comparison is by
    // canonical form but not by case, so "home" may join "Home".
    const Case cases[] = {
        {"", {}, false},
        {" \t\n\u200b", {}, false},
        {"Office", {}, true},
        {"  Home  ", home, false},            // cleans to a saved name
        {"home", home, true},                 // case counts
        {"Cafe\u0301", {"Caf\u00e9"}, false}, // canonically the same name
        {"new", numberedNames(11), true},
        {"new", numberedNames(12), false},
        {"abcdefghijklmnopqrstuvwxyz012345", {}, true}, // 32 bytes
        {"日本語日本語日本語日本", {}, false},          // 11 three-byte characters: 33 bytes
        {"http://home", {}, false},
        {"me@home.net", {}, false},
        {"10.0.0.1", {}, false},
        {"fe80::1", {}, false},
        {"00:11:22:33:44:55", {}, false},
        {"3f2504e0-4f89-41d3-9a0c-0305e82c33", {}, false}, // longer than a name may be
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.draft);
        EXPECT_EQ(P::canAddName(c.draft, c.names), c.canAdd);
    }
}

TEST_F(TrustedWiFiEditorViewTest, AnEmptyListShowsTheEmptyLineAndOtherwiseOneRowPerName)
{
    const AppCopy& copy = AppCopy::current();
    const P empty = P::make(copy, "", {});
    EXPECT_TRUE(empty.showsEmptyState);
    EXPECT_TRUE(empty.rows.empty());

    const P one = P::make(copy, "", {"Home"});
    EXPECT_FALSE(one.showsEmptyState);
    ASSERT_EQ(one.rows.size(), 1u);
    EXPECT_EQ(one.rows[0].name, "Home");
    // The label carries the name, since the buttons show only a symbol and would otherwise all be
    // announced alike.
    EXPECT_EQ(one.rows[0].removeAccessibilityLabel, std::string(copy.removeTrustedWiFi) + " Home");

    // Callbacks may be left empty here because nothing is typed or clicked.
    TrustedWiFiEditor emptyView(copy, {}, {}, {}, {});
    EXPECT_NE(emptyView.emptyState(), nullptr);
    EXPECT_TRUE(emptyView.removeButtons().empty());
    TrustedWiFiEditor twoView(copy, {}, {"Home", "Office"}, {}, {});
    EXPECT_EQ(twoView.emptyState(), nullptr);
    EXPECT_EQ(twoView.removeButtons().size(), 2u);
    EXPECT_TRUE(twoView.removeButtons()[0]->text().isEmpty()) << "only a symbol";
}

TEST_F(TrustedWiFiEditorViewTest, TheEditorOnlyForwardsTypingAddAndRemove)
{
    std::string draft = "Ho";
    std::vector<std::string> removed;
    int adds = 0;
    // The callbacks hold references to the three locals above, which are declared first and so
    // outlive the editor.
    TrustedWiFiEditor editor(
        AppCopy::current(), {[&] { return draft; }, [&](std::string value) { draft = std::move(value); }},
        {"Home", "Office"}, [&] { ++adds; }, [&](std::string name) { removed.push_back(std::move(name)); });
    EXPECT_EQ(editor.field()->text().toStdString(), "Ho");
    EXPECT_TRUE(editor.addButton()->isEnabled()) << "decided from the draft it is given";

    // Goes in behind "Ho" and makes "Home2", a new name. The backspace then leaves "Home", which
    // is saved, so Add switches off with the same keystroke.
    editor.field()->insert("me2");
    EXPECT_EQ(draft, "Home2");
    EXPECT_TRUE(editor.addButton()->isEnabled());
    editor.field()->backspace();
    EXPECT_FALSE(editor.addButton()->isEnabled()) << "Home is saved";
    editor.field()->insert(" \t");
    EXPECT_EQ(draft, "Home \t") << "the field neither cuts nor cleans";

    const auto pressReturn = [&] {
        // sendEvent delivers before it returns, so the events can live on the stack and no event
        // loop has to run.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(editor.field(), &press);
        QCoreApplication::sendEvent(editor.field(), &release);
    };
    pressReturn();
    EXPECT_EQ(adds, 0) << "Return adds nothing the button would not";
    EXPECT_EQ(draft, "Home \t");

    // The draft is now "Home \tx", which cleans to "Home x" and so differs from the saved "Home";
    // that turns Add on.
    editor.field()->insert("x");
    pressReturn();
    EXPECT_EQ(adds, 1) << "Return adds a name the button would";
    // Nothing has cleared the draft after Return, so the button is still on and the same name is
    // reported a second time.
    editor.addButton()->click();
    EXPECT_EQ(adds, 2);
    EXPECT_EQ(draft, "Home \tx") << "the screen, not the editor, clears the draft";

    // The second button belongs to the second name. The editor passes on the name, not the index,
    // so the receiver does not depend on the order of the rows.
    editor.removeButtons()[1]->click();
    EXPECT_EQ(removed, std::vector<std::string>{"Office"});
}

TEST_F(TrustedWiFiEditorViewTest, TheSettingsSymbolsHaveImages)
{
    // The symbols are asked for by plain strings, so a wrong name would show only at run time, as
    // a null pixmap.
    for (const char* name : {"wifi", "wifi.exclamationmark", "trash", "arrow.down.circle.fill", "sparkles"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(platform::SymbolImage::pixmap(name, 16, Qt::black).isNull());
    }
}

} // namespace
} // namespace trusted_wi_fi_editor_view_tests
} // namespace korvel
