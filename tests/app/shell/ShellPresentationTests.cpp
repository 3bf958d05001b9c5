/*
 * Checks what the shell shows: tray and menu state, localised texts, tab and settings selection,
 * recent regions, and the layout of a few widgets. The pure functions are driven by tables, each
 * row holding an input and its expected result, with a label in the failure message to find the
 * row. Texts depend on the current language, so a test sets it before it fetches a copy or builds
 * a widget. Widget tests show the widget and drain before measuring, since Qt settles layouts
 * through posted events.
 */
#include "app/copy/AppCopy.h"
#include "app/shell/AppTab.h"
#include "app/shell/ConnectionCanvas.h"
#include "app/shell/ConnectionCommands.h"
#include "app/shell/RootShell.h"
#include "app/shell/RootTabContent.h"
#include "app/shell/RootView.h"
#include "app/shell/ScenePhase.h"
#include "app/shell/TrayPresentation.h"
#include "app/shell/TrayStatusText.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/CustomerSectionNavigation.h"
#include "app/views/common/KorvelBrandMarkView.h"
#include "app/views/dashboard/ConnectionPrivacyNoticeView.h"
#include "app/views/locations/RecentAndFavoriteRegions.h"
#include "app/views/settings/SettingsContent.h"
#include "platform/text/Text.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace korvel {
namespace {

using Kind = ConnectionState::Kind;

class ShellPresentationTest : public AppViewTest {};

// Builds a state of the given kind for the tables. A pause and an error need a payload, so they
// get a fixed date and a fixed message.
ConnectionState stateOf(Kind kind)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added.
    switch (kind) {
    case Kind::paused:
        return ConnectionState::paused(Date::fromUnixSeconds(1'800'000'000));
    case Kind::error:
        return ConnectionState::error("the tunnel host refused");
    case Kind::disconnected:
        return ConnectionState::disconnected();
    case Kind::connecting:
        return ConnectionState::connecting();
    case Kind::connected:
        return ConnectionState::connected();
    case Kind::disconnecting:
        // Leaves the switch for the return below it, which also gives the function a value on
        // every path.
        break;
    }
    return ConnectionState::disconnecting();
}

TEST_F(ShellPresentationTest, TheReferralSheetIsTitledInviteFriendsInEveryLanguage)
{
    const std::pair<AppLanguage, std::string_view> titles[] = {{AppLanguage::simplifiedChinese, "邀请朋友"},
                                                               {AppLanguage::english, "Invite friends"},
                                                               {AppLanguage::japanese, "友だち紹介"}};
    for (const auto& [language, title] : titles) {
        useLanguage(language);
        std::unique_ptr<QWidget> sheet(referralSheetContent(new QWidget));
        // Looked up by object name and not by text, since the text is what changes with the
        // language.
        auto* heading = sheet->findChild<QLabel*>(QStringLiteral("referral-sheet-title"));
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->text().toStdString(), title) << rawValue(language);
    }
}

TEST_F(ShellPresentationTest, AnOpenReferralSheetTakesANewLanguageOnTheWidgetsItHas)
{
    // Counts the language changes the sheet's referral centre hears.
    struct Centre : QWidget {
        int changes = 0;
        void changeEvent(QEvent* event) override
        {
            if (event->type() == QEvent::LanguageChange)
                ++changes;
            // Passed on so that QWidget still does its own handling of the change; the counter
            // only listens.
            QWidget::changeEvent(event);
        }
    };
    useLanguage(AppLanguage::english);
    auto* centre = new Centre;
    std::unique_ptr<QWidget> sheet(referralSheetContent(centre));
    auto* heading = sheet->findChild<QLabel*>(QStringLiteral("referral-sheet-title"));
    auto* close = sheet->findChild<QAbstractButton*>(QStringLiteral("referral-sheet-close"));
    ASSERT_NE(heading, nullptr);
    ASSERT_NE(close, nullptr);
    // Kept as a copy, because the same button is expected to carry another text after the switch.
    const QString englishClose = close->text();

    useLanguage(AppLanguage::japanese);
    referralSheetFollowsLanguage(sheet.get());
    // The same pointer as before means the heading was given a new text in place; a rebuilt sheet
    // would have a new label here.
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("referral-sheet-title")), heading);
    EXPECT_EQ(heading->text().toStdString(), "友だち紹介");
    EXPECT_NE(close->text(), englishClose);
    // Exactly one: the event has to reach the centre, and must not reach it twice.
    EXPECT_EQ(centre->changes, 1);
    useLanguage(AppLanguage::english);
}

TEST_F(ShellPresentationTest, StatusTextForEveryStateAndLanguage)
{
    struct Row {
        Kind kind;
        // A pointer to member names the field without a language, so one table serves all of them:
        // copy.*row.field reads it from the copy in use.
        std::string_view AppCopy::*field;
    };
    // Paused is left out because its text carries a time; it is checked on its own further down.
    const Row rows[] = {{Kind::disconnected, &AppCopy::ready},
                        {Kind::connecting, &AppCopy::connecting},
                        {Kind::connected, &AppCopy::protectedState},
                        {Kind::disconnecting, &AppCopy::disconnecting},
                        {Kind::error, &AppCopy::connectionNeedsAttention}};
    for (AppLanguage language : allCases<AppLanguage>()) {
        useLanguage(language);
        const AppCopy& copy = AppCopy::forLanguage(language);
        for (const auto& row : rows)
            EXPECT_EQ(trayStatusText(stateOf(row.kind)), std::string(copy.*row.field)) << rawValue(language);
        // The error's own message never shows, also when empty.
        EXPECT_EQ(trayStatusText(ConnectionState::error("")), std::string(copy.connectionNeedsAttention));
        // A pause in the past still names its end; the same ASCII space follows the label in every language.
        const Date until = Date::fromUnixSeconds(1'000'000'000);
        // The expected time is formatted by the same helper and locale, so the check does not
        // depend on the machine's time zone.
        EXPECT_EQ(trayStatusText(ConnectionState::paused(until)),
                  std::string(copy.pausedUntil) + " " + text::shortTime(until, rawValue(language)));
    }
    useLanguage(AppLanguage::english);
    EXPECT_EQ(trayStatusText(ConnectionState::connected()), "Protected");
    EXPECT_EQ(trayStatusText(ConnectionState::error("x")), "Couldn’t connect");
    // Only the beginning is compared, label and space included, and the clock time after it is
    // left open. rfind with position 0 yields 0 when the text starts that way.
    useLanguage(AppLanguage::simplifiedChinese);
    EXPECT_EQ(trayStatusText(ConnectionState::paused(Date::fromUnixSeconds(1'000'000'000))).rfind("保护暂停至 ", 0),
              0u);
}

TEST_F(ShellPresentationTest, TheTrayPanelAndTheWindowMenuByState)
{
    useLanguage(AppLanguage::english);
    const AppCopy& copy = AppCopy::current();
    const VPNRegion tokyo = test::region(VPNRegionCode::tokyo, "Tokyo", "JP");
    // The first three fields are the input. The next four are expected of the tray panel, and the
    // last three of the window menu's Quick Connect, Disconnect and Pause items.
    struct Row {
        Kind kind;
        bool blocked;
        bool inFlight;
        const char* status;
        const char* primary;
        bool primaryEnabled;
        bool pauseEnabled;
        bool quickConnect, disconnect, pauseFive;
    };
    // Being blocked takes away starting and pausing but not disconnecting: the first row keeps
    // Disconnect enabled while both pause entries are off. A disconnected, blocked row changes its
    // texts as well. The paused row has no status, as that text holds a time.
    const Row rows[] = {
        {Kind::connected, true, false, "Protected", "Disconnect", true, false, false, true, false},
        {Kind::connected, false, false, "Protected", "Disconnect", true, true, false, true, true},
        {Kind::paused, false, false, nullptr, "Quick Connect", true, false, true, true, false},
        {Kind::error, false, false, "Couldn’t connect", "Quick Connect", true, false, true, false, false},
        {Kind::disconnected, false, false, "Ready to connect", "Quick Connect", true, false, true, false, false},
        {Kind::disconnected, true, false, "Getting your connection ready", "Getting ready", false, false, false, false,
         false},
        {Kind::connecting, true, false, "Securing your connection", "Securing your connection", false, false, false,
         false, false},
        {Kind::disconnecting, false, false, "Disconnecting", "Disconnecting", false, false, false, false, false},
        {Kind::connected, false, true, "Protected", "Disconnect", false, false, false, false, false},
        {Kind::disconnected, false, true, "Ready to connect", "Quick Connect", false, false, false, false, false},
    };
    for (const auto& row : rows) {
        const ConnectionState state = stateOf(row.kind);
        const bool idle = !row.inFlight;
        // The three flags after blocked say whether a connect, a disconnect and a pause are
        // possible, and an operation in flight clears them all. For a connected state at rest they
        // are false, true, true. Blocked is passed separately, so in the first row the pause flag
        // is still true and the code under test has to turn the pause off itself.
        const CommandSnapshot snapshot{state, row.blocked, idle && state.isIdle(),
                                       idle && (row.kind == Kind::paused || row.kind == Kind::connected),
                                       idle && row.kind == Kind::connected};
        const auto panel = trayPresentation(snapshot, tokyo, copy);
        const std::string label =
            std::to_string(int(row.kind)) + (row.blocked ? " blocked" : "") + (row.inFlight ? " in flight" : "");
        if (row.status) {
            EXPECT_EQ(panel.statusText, row.status) << label;
        }
        EXPECT_EQ(panel.primaryActionTitle, row.primary) << label;
        EXPECT_EQ(panel.primaryActionEnabled, row.primaryEnabled) << label;
        EXPECT_EQ(panel.pauseEnabled, row.pauseEnabled) << label;
        // Ties the panel to statusTint for the same input; which colours those are is fixed in
        // StatusTints.
        EXPECT_EQ(panel.statusColor, statusTint(state, row.blocked)) << label;
        const auto items = windowCommandItems(snapshot, copy);
        // Open, Help and Settings stay available in every row, blocked or in flight.
        EXPECT_TRUE(items[0].enabled && items[1].enabled && items[2].enabled) << label;
        EXPECT_EQ(items[3].enabled, row.quickConnect) << label;
        EXPECT_EQ(items[4].enabled, row.disconnect) << label;
        EXPECT_EQ(items[5].enabled, row.pauseFive) << label;
    }
    // An empty snapshot is enough here, as only the titles and their order are read. The indexes
    // used in the loop above rest on this order.
    const auto items = windowCommandItems({}, copy);
    std::vector<std::string> titles;
    for (const auto& item : items)
        titles.push_back(item.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Open korvelVPN", "Help", "Settings", "Quick Connect", "Disconnect",
                                                "Pause 5 min"}));
}

TEST_F(ShellPresentationTest, TheLocationLineUsesTheLocalisedCityAndCountry)
{
    useLanguage(AppLanguage::english);
    // The region carries the name "LA", yet the line reads Los Angeles: the city comes from the
    // region code. The lower-case country code still finds its country name and is handed on
    // unchanged.
    const auto panel = trayPresentation({}, test::region(VPNRegionCode::losAngeles, "LA", "us"), AppCopy::current());
    EXPECT_EQ(panel.locationLine, "Los Angeles, United States");
    EXPECT_EQ(panel.countryCode, "us");
    useLanguage(AppLanguage::japanese);
    EXPECT_EQ(locationLine(test::region(VPNRegionCode::tokyo, "Tokyo", "JP")), "東京, 日本");
    // A code the locale has no name for ends the line upper-cased.
    useLanguage(AppLanguage::english);
    // Tokyo shows again that the city does not depend on the country, whose unknown code is simply
    // upper-cased from xy to XY.
    EXPECT_EQ(locationLine(test::region(VPNRegionCode::tokyo, "Tokyo", "xy")), "Tokyo, XY");
}

TEST_F(ShellPresentationTest, StatusTints)
{
    struct Row {
        Kind kind;
        // The tints without and with the blocked flag, in that order.
        platform::Color idle;
        platform::Color busy;
    };
    // Only error and disconnected change when blocked, both to the warning colour. The states that
    // are already under way, connected or paused keep their own.
    const Row rows[] = {{Kind::paused, PremiumPalette::warning, PremiumPalette::warning},
                        {Kind::error, PremiumPalette::danger, PremiumPalette::warning},
                        {Kind::disconnected, PremiumPalette::inkMuted, PremiumPalette::warning},
                        {Kind::connecting, PremiumPalette::brand, PremiumPalette::brand},
                        {Kind::connected, PremiumPalette::success, PremiumPalette::success},
                        {Kind::disconnecting, PremiumPalette::inkMuted, PremiumPalette::inkMuted}};
    for (const auto& row : rows) {
        EXPECT_EQ(statusTint(stateOf(row.kind), false), row.idle) << int(row.kind);
        EXPECT_EQ(statusTint(stateOf(row.kind), true), row.busy) << int(row.kind);
    }
}

TEST_F(ShellPresentationTest, TheTabARequestOrTheEnvironmentSelects)
{
    EXPECT_EQ(appTab::initialTab(std::nullopt), AppTab::connect);
    // Empty and unknown values fall back to the connect tab, and so do padded ones: the value is
    // not trimmed.
    for (const char* value : {"", "mars", " settings", "settings "})
        EXPECT_EQ(appTab::initialTab(value), AppTab::connect) << value;
    // Letter case is ignored here, unlike in requestedTab below.
    for (const char* value : {"settings", "Settings", "SETTINGS"})
        EXPECT_EQ(appTab::initialTab(value), AppTab::settings) << value;
    EXPECT_EQ(appTab::initialTab("locations"), AppTab::locations);

    EXPECT_EQ(RootView::requestedTab(QVariant(QStringLiteral("support"))), AppTab::support);
    EXPECT_EQ(RootView::requestedTab(QVariant(QStringLiteral("connect"))), AppTab::connect);
    // A request has to be a QString with the exact raw value. Another case, a leading space, an
    // empty variant, a number and even the right word as a QByteArray give no tab, so nothing is
    // selected in place of a bad request.
    for (const QVariant& object : {QVariant(QStringLiteral("Support")), QVariant(QStringLiteral(" support")),
                                   QVariant(), QVariant(3), QVariant(QByteArray("support"))})
        EXPECT_FALSE(RootView::requestedTab(object)) << object.toString().toStdString();

    const auto tabs = allCases<AppTab>();
    ASSERT_EQ(tabs.size(), 4u);
    EXPECT_EQ(rawValue(tabs[3]), "settings");
}

TEST_F(ShellPresentationTest, RecentRegionsKeepTheNewestThreeAllowedIDs)
{
    const auto allowed = allRegionIDs();
    struct Row {
        const char* id;
        const char* before;
        const char* after;
    };
    // The first row in steps: the stored list loses its blank, its second tokyo and the unknown
    // mars, which leaves tokyo,london, and seattle goes in front. In the frankfurt row a fourth
    // entry would result, so the oldest, tokyo, drops off. Recording mars itself adds nothing,
    // since it is not an allowed ID.
    const Row rows[] = {
        {"seattle", "tokyo,,london,tokyo,mars", "seattle,tokyo,london"},
        {"tokyo", "seattle,tokyo,london", "tokyo,seattle,london"},
        {"tokyo", "tokyo,seattle", "tokyo,seattle"},
        {"london", "", "london"},
        {"frankfurt", "sydney,london,tokyo", "frankfurt,sydney,london"},
        {"mars", "tokyo", "tokyo"},
        {"tokyo", ",,tokyo,tokyo,mars", "tokyo"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(recordingRecentRegion(row.id, row.before, allowed), row.after) << row.id << row.before;
}

TEST_F(ShellPresentationTest, ThePrivacyNoticeDetailLine)
{
    useLanguage(AppLanguage::english);
    const AppCopy& copy = AppCopy::current();
    // The flag chooses between two wordings: the two logging statements joined by a middle dot, or
    // the single word.
    EXPECT_EQ(ConnectionPrivacyNoticeView::detailLine(copy, true), "Not logged · No DNS query logs");
    EXPECT_EQ(ConnectionPrivacyNoticeView::detailLine(copy, false), "Purpose");
}

// One element for assistive technologies, and a summary longer than two lines ends elided on the second.
TEST_F(ShellPresentationTest, ThePrivacyNoticeReadsAsOneElementAndCapsItsSummaryAtTwoLines)
{
    useLanguage(AppLanguage::english);
    // Taken by value, because the summary is replaced below and the shared copy has to stay as it
    // is.
    AppCopy copy = AppCopy::current();
    const std::string summary(
        "Connection data stays on this device for the time the connection needs it and is removed afterwards, "
        "which a long explanation spells out over several lines at a narrow width.");
    copy.dataUseHeroBody = summary;
    ConnectionPrivacyNoticeView notice(copy, true);
    // The height depends on the width through wrapping, so it is asked for at the same 260 the
    // notice gets.
    notice.resize(260, notice.heightForWidth(260));
    notice.show();
    test::drain();

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&notice);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(),
              "Privacy before you connect. Not logged · No DNS query logs");
    // The value is the whole summary although the label shows a shortened one, so the elision
    // hides nothing from a screen reader.
    EXPECT_EQ(accessible->text(QAccessible::Value).toStdString(), summary);
    // No children, or the labels inside would be read a second time as elements of their own.
    EXPECT_EQ(accessible->childCount(), 0);

    // Found by the start of its text, which survives the elision; the full summary would not
    // match.
    QLabel* shown = nullptr;
    for (auto* label : notice.findChildren<QLabel*>())
        if (label->text().startsWith(QStringLiteral("Connection data")))
            shown = label;
    ASSERT_NE(shown, nullptr);
    // The label's text contains its own line breaks, so splitting it counts the lines as they are
    // shown.
    const QStringList lines = shown->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << shown->text().toStdString();
    // U+2026, the single ellipsis character, not three dots.
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
    // Measured with the label's own font against its inner width, so a line that would be clipped
    // or wrapped once more fails.
    const QFontMetrics metrics(shown->font());
    for (const auto& line : lines)
        EXPECT_LE(metrics.horizontalAdvance(line), shown->contentsRect().width()) << line.toStdString();
    // The frame holds both lines whole.
    EXPECT_GE(shown->height(), shown->heightForWidth(shown->width()));

    // A height asked for before follows the label's font when it changes.
    const int before = shown->heightForWidth(shown->width());
    QFont larger = shown->font();
    larger.setPixelSize(larger.pixelSize() * 2);
    shown->setFont(larger);
    EXPECT_GT(shown->heightForWidth(shown->width()), before);
}

// The inset is 4 percent of the side: 100 gives 4, and 9 gives 0.36. Zero, a negative side and NaN
// give 0, so no bad size reaches the geometry. The shadow grows from nothing at 0 to its full form
// at 1, and a negative amount counts as 0. For a 60 by 30 frame the mark is 30 wide and starts at
// (60 - 30) / 2 = 15.
TEST_F(ShellPresentationTest, TheBrandMarkInsetAndShadow)
{
    EXPECT_EQ(KorvelBrandMarkView::inset(0), 0);
    EXPECT_EQ(KorvelBrandMarkView::inset(-3), 0);
    EXPECT_EQ(KorvelBrandMarkView::inset(std::nan("")), 0);
    EXPECT_DOUBLE_EQ(KorvelBrandMarkView::inset(100), 4);
    EXPECT_DOUBLE_EQ(KorvelBrandMarkView::inset(9), 0.36);
    const auto none = KorvelBrandMarkView::shadow(0);
    EXPECT_EQ(none.radius, 0);
    EXPECT_EQ(none.offset, QPointF(0, 0));
    EXPECT_EQ(none.color.alpha(), 0);
    EXPECT_EQ(KorvelBrandMarkView::shadow(-1).radius, 0);
    const auto full = KorvelBrandMarkView::shadow(1);
    EXPECT_EQ(full.radius, 5);
    EXPECT_EQ(full.offset, QPointF(0, 2));
    // Compared with a tolerance because QColor keeps its channels as integers, so 0.45 does not
    // come back exactly.
    EXPECT_NEAR(full.color.alphaF(), 0.45, 0.01);
    // A frame that is not square keeps the mark square and centred.
    EXPECT_EQ(KorvelBrandMarkView::markRect(QSizeF(60, 30), 0), QRectF(15, 0, 30, 30));
}

TEST_F(ShellPresentationTest, SettingsDestinationsAndTheirTexts)
{
    EXPECT_EQ(fromRawValue<SettingsDetailDestination>("language"), SettingsDetailDestination::language);
    // Raw values match as a whole and by case; a near miss gives no destination and not a default
    // one.
    for (const char* text : {"languages", "Language", ""})
        EXPECT_FALSE(fromRawValue<SettingsDetailDestination>(text)) << text;
    EXPECT_EQ(fromRawValue<SupportDetailDestination>("serviceStatus"), SupportDetailDestination::serviceStatus);
    for (const char* text : {"servicestatus", "service-status"})
        EXPECT_FALSE(fromRawValue<SupportDetailDestination>(text)) << text;
    // Pins the order of the destinations as well as their raw values, so a reordered enumeration
    // fails here.
    std::vector<std::string_view> order;
    for (auto d : allCases<SettingsDetailDestination>())
        order.push_back(rawValue(d));
    EXPECT_EQ(order,
              (std::vector<std::string_view>{"account", "referrals", "protection", "language", "privacy", "app"}));

    useLanguage(AppLanguage::japanese);
    // The language entry shows the current language under its own name, so this subtitle changes
    // with useLanguage and needs no copy passed in.
    EXPECT_EQ(settingsDestination::subtitle(SettingsDetailDestination::language), "日本語");
    EXPECT_EQ(settingsDestination::title(SettingsDetailDestination::account, AppCopy::current()), "アカウントと復元");
    useLanguage(AppLanguage::english);
    EXPECT_EQ(settingsDestination::subtitle(SettingsDetailDestination::language), "English");
    EXPECT_EQ(settingsDestination::title(SettingsDetailDestination::account, AppCopy::current()),
              "Account and recovery");
    EXPECT_EQ(settingsDestination::title(SettingsDetailDestination::referrals, AppCopy::current()),
              "Invitations & partners");

    const AppCopy& copy = AppCopy::current();
    EXPECT_EQ(SettingsContent::headerSubtitle(copy, false), std::string(copy.protectionCenterBody));
    EXPECT_EQ(SettingsContent::headerSubtitle(copy, true), std::string(copy.protectionCenterVerifiedBody));
    EXPECT_EQ(SettingsContent::appPageLead(copy, true), std::string(copy.accountContinuityBody));
    // Only the difference is checked here: without the flag the lead must be some other text.
    EXPECT_NE(SettingsContent::appPageLead(copy, false), std::string(copy.accountContinuityBody));
}

TEST_F(ShellPresentationTest, TheConnectionCanvasCentresAColumnAtMost420Wide)
{
    struct Row {
        int areaWidth, contentHeight;
        int width, left;
    };
    // Wide: 420 centred. Narrow: the area less 20 on each side. Always 28 below the top.
    for (const Row row :
         {Row{800, 300, 420, 190}, Row{462, 300, 420, 21}, Row{400, 300, 360, 20}, Row{600, 2000, 420, 90}}) {
        auto* content = new QWidget;
        content->setMinimumHeight(row.contentHeight);
        // Fixed vertically, so the column stays at its minimum height and is not stretched to fill
        // the window.
        content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        ConnectionCanvas canvas(content);
        canvas.resize(row.areaWidth, 720);
        canvas.show();
        test::drain();
        // The content sits inside the scroll area's viewport, so its corner is mapped into the
        // canvas's coordinates before it is compared.
        const QPoint origin = content->mapTo(&canvas, QPoint(0, 0));
        // A scroll bar, when the content is taller than the window, takes its width off the right.
        const int scrollBar = row.contentHeight > 720 ? canvas.width() - canvas.viewport()->width() : 0;
        // Traced for the rows: 800 leaves (800 - 420) / 2 = 190 on the left. 462 less 40 is 422,
        // still enough for 420, with 21 left over on each side. 400 less 40 gives a width of 360.
        // Without a scroll bar the tolerance is 0 and the match has to be exact.
        EXPECT_NEAR(content->width(), row.width, scrollBar) << row.areaWidth;
        EXPECT_NEAR(origin.x(), row.left, scrollBar) << row.areaWidth;
        EXPECT_EQ(origin.y(), ConnectionCanvas::verticalPadding) << row.areaWidth;
        // The range is above 0 just when there is something to scroll: 2000 does not fit into 720,
        // while 300 does.
        EXPECT_EQ(canvas.verticalScrollBar()->maximum() > 0, row.contentHeight > 720) << row.areaWidth;
    }
}

// A page's layout that records every rectangle it lays the page out in.
class RecordingLayout : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;
    // Qt calls this whenever it gives the layout a rectangle, so an early pass at a provisional
    // size is recorded too, even if a later one corrects it.
    void setGeometry(const QRect& rect) override
    {
        rects.push_back(rect);
        QVBoxLayout::setGeometry(rect);
    }
    std::vector<QRect> rects;
};

TEST_F(ShellPresentationTest, APageSetBeforeTheWindowShowsIsLaidOutOnlyAtTheSizeTheWindowGivesIt)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    // Without margins the shell gets the window's full width, which the width expected below
    // relies on.
    column->setContentsMargins(0, 0, 0, 0);
    auto* shell = new RootShell(AppTab::connect, &window);
    column->addWidget(shell);
    auto* page = new QWidget;
    auto* layout = new RecordingLayout(page);
    layout->addWidget(new QLabel(QStringLiteral("Ready to connect")));
    shell->setContent(page);
    EXPECT_EQ(layout->rects, std::vector<QRect>{}) << "laid out while the window is hidden";

    window.resize(RootShell::minimumContentWidth, 720);
    window.show();
    test::drain();
    ASSERT_TRUE(page->isVisible());
    // What is left of the window's width after the rail and one more pixel.
    EXPECT_EQ(page->width(), RootShell::minimumContentWidth - RootShell::railWidth - 1);
    // With no rectangle recorded the loop below would pass without checking anything.
    ASSERT_FALSE(layout->rects.empty());
    for (const QRect& rect : layout->rects)
        EXPECT_EQ(rect, page->rect());

    // A page shown before and hidden for another tab shows again when it is set back.
    auto* other = new QWidget;
    // The replaced page is hidden and stays alive, which is what allows it to be set again below.
    shell->setContent(other);
    test::drain();
    EXPECT_FALSE(page->isVisible());
    shell->setContent(page);
    test::drain();
    EXPECT_TRUE(page->isVisible());
    EXPECT_FALSE(other->isVisible());
}

TEST_F(ShellPresentationTest, TheScenePhaseRule)
{
    struct Row {
        bool shown, minimised, panel, active;
    };
    // Active means the window is shown and not minimised, or the panel is open. The last row has a
    // minimised window and is active through the panel alone.
    for (const Row row : {Row{false, false, false, false}, Row{true, false, false, true}, Row{true, true, false, false},
                          Row{false, false, true, true}, Row{true, true, true, true}})
        EXPECT_EQ(ScenePhase::isActive(row.shown, row.minimised, row.panel), row.active);

    ScenePhase phase;
    std::vector<bool> seen;
    QObject::connect(&phase, &ScenePhase::activeChanged, [&](bool active) { seen.push_back(active); });
    // Five calls, two signals. Showing the window reports true. Opening the panel changes nothing,
    // and hiding the window changes nothing either because the panel still counts. Closing the
    // panel reports false, and closing it again is silent.
    phase.setMainWindow(true, false);
    phase.setPanelOpen(true);
    phase.setMainWindow(false, false);
    phase.setPanelOpen(false);
    phase.setPanelOpen(false);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

} // namespace
} // namespace korvel
