/*
 * Checks the card that compares the installed version with an offered release and says how to
 * update. Most rules are tested on the presentation, a plain value made from copy, release and
 * installed version, whose rows, link, hint and channel are compared with a table. The remaining
 * tests build the card and its actions row to see that those values reach the widgets. Texts
 * depend on the current language, so a test that switches it does so before fetching the copy.
 */
#include "app/copy/AppCopy.h"
#include "app/views/settings/AppLifecycleCareView.h"
#include "platform/bundle/Bundle.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTextEdit>

#include <fstream>

namespace korvel {
namespace {

using P = AppLifecycleCarePresentation;

// Gives each of the three addresses a different value, so a test can tell from the resulting link
// which one was chosen. Without a distribution argument the release leaves its distribution unset.
ClientRelease release(const std::string& version, std::optional<ClientReleaseDistribution> distribution = std::nullopt)
{
    ClientRelease made;
    made.platform = "macos";
    made.version = version;
    made.distribution = distribution;
    made.urls.macAppStore = "https://apps.example/mac/korvel";
    made.urls.appStore = "https://apps.example/korvel";
    made.urls.officialDownload = "https://download.example/korvel.pkg";
    return made;
}

// Varies the two readiness flags that the table tests; the third stays true, so it does not affect
// the outcome of a case.
ClientRelease directRelease(const std::string& version, bool enabled, bool installReady)
{
    ClientRelease made = release(version, ClientReleaseDistribution::directDownload);
    made.directDownload = ClientDirectDownloadReadiness{enabled, installReady, true};
    return made;
}

class AppLifecycleCareTest : public AppViewTest {};

// Runs one table through the presentation: which versions count as newer, which rows appear, which
// address is offered and which channel the latest row names.
TEST_F(AppLifecycleCareTest, RowsLinkAndChannelPerReleaseState)
{
    const AppCopy& copy = AppCopy::current();
    const std::string installedStatus = P::installedStatusText();
    struct Case {
        const char* name;
        std::optional<std::string> installed;
        std::optional<ClientRelease> release;
        bool updateAvailable;
        // Kept apart from updateAvailable because equal versions show the latest row without
        // offering an update.
        bool latestRow;
        std::optional<std::string> url;
        std::string channel; // of the latest row, when shown
    };
    ClientRelease otherPlatform = release("2.0");
    // Another platform selects the other store address, which is why its row expects the link
    // without the mac part.
    otherPlatform.platform = "ios";
    ClientRelease badStoreLink = release("2.0");
    badStoreLink.urls.macAppStore = "";
    ClientRelease plainHTTP = release("2.0");
    // A store link that is not https is dropped, yet the update is still offered and still names
    // the store as its channel.
    plainHTTP.urls.macAppStore = "http://apps.example/mac/korvel";
    // Versions compare part by part as numbers: 1.9 is older than 1.10 since 9 is less than 10,
    // though as text it would sort after it. Missing parts count as zero, so 1.4 equals 1.4.0.0. A
    // version with letters, an empty part or five parts is not compared at all, and just the
    // installed row remains. For a direct download the link needs both flags; with one missing,
    // the update is offered through the official channel without a link.
    const Case cases[] = {
        {"equal", "1.4.2", release("1.4.2"), false, true, std::nullopt, std::string(copy.appleUpdateChannel)},
        {"equal with zeros", "1.4", release("1.4.0.0"), false, true, std::nullopt,
         std::string(copy.appleUpdateChannel)},
        {"numeric compare", "1.9", release("1.10"), true, true, "https://apps.example/mac/korvel",
         std::string(copy.appleUpdateChannel)},
        {"installed newer", "2.1", release("2.0.9"), false, false, std::nullopt, ""},
        {"letters", "1.4", release("1.5-beta"), false, false, std::nullopt, ""},
        {"five parts", "1.4", release("1.2.3.4.5"), false, false, std::nullopt, ""},
        {"empty part", "1.4", release("1..2"), false, false, std::nullopt, ""},
        {"no installed version", std::nullopt, release("2.0"), false, false, std::nullopt, ""},
        {"no release", "1.0", std::nullopt, false, false, std::nullopt, ""},
        {"other platform", "1.0", otherPlatform, true, true, "https://apps.example/korvel",
         std::string(copy.appleUpdateChannel)},
        {"store link rejected", "1.0", badStoreLink, true, true, std::nullopt, std::string(copy.officialUpdateChannel)},
        {"store link not https", "1.0", plainHTTP, true, true, std::nullopt, std::string(copy.appleUpdateChannel)},
        {"direct ready", "1.0", directRelease("2.0", true, true), true, true, "https://download.example/korvel.pkg",
         std::string(copy.directUpdateChannel)},
        {"direct not enabled", "1.0", directRelease("2.0", false, true), true, true, std::nullopt,
         std::string(copy.officialUpdateChannel)},
        {"direct not install-ready", "1.0", directRelease("2.0", true, false), true, true, std::nullopt,
         std::string(copy.officialUpdateChannel)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const P p = P::make(copy, c.release, c.installed);
        EXPECT_EQ(p.isUpdateAvailable, c.updateAvailable);
        // Must stop the case on a mismatch, because the second row is indexed below.
        ASSERT_EQ(p.rows.size(), c.latestRow ? 2u : 1u);
        const auto& installed = p.rows[0];
        EXPECT_EQ(installed.title, std::string(copy.appVersionLabel));
        // An unknown installed version still gets its row, with a dash as the value.
        EXPECT_EQ(installed.value, c.installed.value_or("\u2014"));
        // The installed row carries the update notice: its status and tint change when an update
        // is offered, while the latest row keeps the same tint.
        EXPECT_EQ(installed.status, c.updateAvailable ? std::string(copy.updateAvailable) : installedStatus);
        EXPECT_EQ(installed.systemImage, "arrow.down.circle.fill");
        EXPECT_EQ(installed.tint, c.updateAvailable ? P::alertRed : P::accentTeal);
        if (c.latestRow) {
            const auto& latest = p.rows[1];
            EXPECT_EQ(latest.title, std::string(copy.latestVersionLabel));
            EXPECT_EQ(latest.value, c.release->version);
            EXPECT_EQ(latest.status, c.channel);
            EXPECT_EQ(latest.systemImage, "sparkles");
            EXPECT_EQ(latest.tint, P::deepGreen);
        }
        // The address is turned into text for the comparison, with nullopt kept for no link, so an
        // absent link differs from an empty one.
        EXPECT_EQ(p.updateURL ? std::optional<std::string>(p.updateURL->absoluteString()) : std::nullopt, c.url);
        // An offered update always says how to get it, link or none.
        EXPECT_EQ(p.updateHint,
                  c.updateAvailable ? std::optional(std::string(copy.updateThroughPackageManager)) : std::nullopt);
    }
}

// The card says how to update while an update is offered, in each language, and says nothing of it otherwise.
TEST_F(AppLifecycleCareTest, AnOfferedUpdateSaysHowToGetIt)
{
    for (const AppLanguage language : allCases<AppLanguage>()) {
        // Has to come before the copy is fetched, since the current copy follows the current
        // language.
        useLanguage(language);
        const AppCopy& copy = AppCopy::current();
        for (const bool newer : {false, true}) {
            SCOPED_TRACE(newer);
            // No installed version is passed in, so the card finds it by itself; 0.1 and 99.0 are
            // chosen to lie on either side of it.
            AppLifecycleCareView card(copy, release(newer ? "99.0" : "0.1"), std::nullopt, false);
            auto* hint = card.findChild<QLabel*>(QStringLiteral("app-lifecycle-update-hint"));
            ASSERT_EQ(card.presentation().isUpdateAvailable, newer) << "the build's own version lies between";
            // Without an update the label must not exist at all, so a label that is merely hidden
            // fails here.
            ASSERT_EQ(hint != nullptr, newer);
            if (hint) {
                EXPECT_EQ(hint->text().toStdString(), std::string(copy.updateThroughPackageManager));
                EXPECT_TRUE(hint->wordWrap());
            }
        }
    }
}

TEST_F(AppLifecycleCareTest, TheInstalledVersionIsTheBundlesTrimmedText)
{
    struct Case {
        const char* info;
        std::optional<std::string> version;
    };
    // In a raw string the backslash and n reach the file as a JSON escape, so the parsed value
    // ends in a real newline that trimming has to remove. Blank text, a number instead of a string
    // and a missing key all count as no version.
    const Case cases[] = {
        {R"({"CFBundleShortVersionString": " 2.0\n"})", "2.0"},
        {R"({"CFBundleShortVersionString": "   "})", std::nullopt},
        {R"({"CFBundleShortVersionString": 2})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        testing::TemporaryDirectory directory;
        std::filesystem::create_directories(directory.path() / "Contents");
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // written out and closed before the bundle reads it.
        std::ofstream(directory.path() / "Contents" / "Info.json") << c.info;
        EXPECT_EQ(P::installedVersion(platform::Bundle(directory.path())), c.version);
    }
}

// The text is asked for again after each switch, so a value remembered from the first call would
// fail.
TEST_F(AppLifecycleCareTest, TheBuiltInStatusFollowsTheInterfaceLanguage)
{
    useLanguage(AppLanguage::japanese);
    EXPECT_EQ(P::installedStatusText(), "この端末にインストール済み");
    useLanguage(AppLanguage::simplifiedChinese);
    EXPECT_EQ(P::installedStatusText(), "此设备已安装");
    useLanguage(AppLanguage::english);
    EXPECT_EQ(P::installedStatusText(), "Installed on this device");
}

TEST_F(AppLifecycleCareTest, TheActionsRowOffersOneLinkThatOpensExactlyTheURL)
{
    const AppCopy& copy = AppCopy::current();
    AppLifecycleActionsView empty(copy, std::nullopt);
    EXPECT_EQ(empty.updateLink(), nullptr);
    // Without an address no button is built, not even a disabled one.
    EXPECT_TRUE(empty.findChildren<QAbstractButton*>().isEmpty());

    // The query and the fragment are there to show that the address is opened unchanged, with
    // nothing cut off or reordered.
    const auto url = *platform::URL::parse("https://apps.example/mac/korvel?ref=settings#top");
    AppLifecycleActionsView actions(copy, url);
    ASSERT_NE(actions.updateLink(), nullptr);
    EXPECT_EQ(actions.findChildren<QAbstractButton*>().size(), 1);
    EXPECT_EQ(actions.updateLink()->text().toStdString(), std::string(copy.openUpdate));
    actions.updateLink()->click();
    EXPECT_EQ(openedLinks, std::vector<std::string>{"https://apps.example/mac/korvel?ref=settings#top"});
}

// The card carries the account and the no-log flag but shows neither: what a person sees or hears of it is the
// same without them, and the account's id appears nowhere.
TEST_F(AppLifecycleCareTest, TheCardShowsNeitherTheAccountNorTheNoLogFlag)
{
    const AppCopy& copy = AppCopy::current();
    // Collects what a person could read or hear from the widgets inside the card. Labels, buttons
    // and text boxes keep their text in different properties, so each kind is asked separately.
    // The order follows the widget tree, so two cards built alike give lists that can be compared
    // entry by entry.
    const auto shownTexts = [](QWidget& card) {
        std::vector<std::string> texts;
        for (QWidget* widget : card.findChildren<QWidget*>()) {
            if (auto* label = qobject_cast<QLabel*>(widget))
                texts.push_back(label->text().toStdString());
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                texts.push_back(button->text().toStdString());
            if (auto* text = qobject_cast<QTextEdit*>(widget))
                texts.push_back(text->toPlainText().toStdString());
            // Added for every widget, whatever its kind, so an id placed just in a screen reader
            // text is found too.
            texts.push_back(widget->accessibleName().toStdString());
            texts.push_back(widget->accessibleDescription().toStdString());
        }
        return texts;
    };
    // Both cards get the same release, so the account and the flag are the only inputs that
    // differ.
    AppLifecycleCareView carried(copy, release("9.0"), std::string("kvl_acct_7Q2"), true);
    AppLifecycleCareView bare(copy, release("9.0"), std::nullopt, false);
    const auto texts = shownTexts(carried);
    EXPECT_EQ(texts, shownTexts(bare));
    // Two empty lists would compare equal and the loop below would check nothing, so at least one
    // text is required.
    ASSERT_FALSE(texts.empty());
    for (const auto& text : texts)
        EXPECT_EQ(text.find("kvl_acct_7Q2"), std::string::npos) << text;
}

} // namespace
} // namespace korvel
