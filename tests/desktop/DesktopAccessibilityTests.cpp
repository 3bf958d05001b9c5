#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguageStore.h"
#include "app/shell/AppRuntime.h"
#include "app/shell/KorvelVPNApplication.h"
#include "app/shell/RootShell.h"
#include "app/shell/RootView.h"
#include "app/store/KorvelVPNStore.h"
#include "app/style/PremiumButton.h"
#include "app/views/continuity/AccountContinuityModel.h"
#include "app/views/continuity/AccountContinuityView.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/dashboard/ConnectionHeroView.h"
#include "app/views/dashboard/ConnectionPrimaryActionView.h"
#include "app/views/settings/AppLanguageSettingsPicker.h"
#include "app/views/settings/SettingsContent.h"
#include "app/views/settings/SettingsView.h"
#include "app/views/support/SupportCenterResponsiveLayout.h"
#include "app/views/support/SupportCenterView.h"
#include "app/views/support/SupportTicketView.h"
#include "app/vpn/VPNController.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Sheet.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeReferralService.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/FakeSupportService.h"
#include "tests/testsupport/LoopbackApplicationParts.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

// What a screen reader is given: the application's accessibility tree and events over AT-SPI, read by a reader of
// its own process (atspi-reader.py) on the desktop's accessibility bus (on-a-desktop.sh --with-accessibility-bus).
// The sweep is made from what the application has: every tab of the rail, every interface language.

namespace korvel {
namespace {

const QString reader = QStringLiteral(KORVEL_DESKTOP_TEST_DIR "/atspi-reader.py");

// One element as the reader got it.
struct Element {
    std::vector<int> path;
    std::string role;
    std::string name;
    std::string description;
    std::set<std::string> states;
    std::vector<std::string> actions;
    std::string where() const
    {
        std::string out = role + " \"" + name + "\" at";
        for (int i : path)
            out.append(" ").append(std::to_string(i));
        return out;
    }
    bool showing() const { return states.contains("showing"); }
};

struct Window {
    std::string name;
    std::string role;
    std::vector<Element> elements;
};

std::string text(const QJsonValue& value)
{
    return value.toString().toStdString();
}

std::vector<Window> parseTree(const QByteArray& output)
{
    std::vector<Window> windows;
    for (const QByteArray& line : output.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        Window window{text(object["window"]), text(object["role"]), {}};
        for (const QJsonValue& node : object["nodes"].toArray()) {
            const QJsonObject o = node.toObject();
            Element e{{}, text(o["role"]), text(o["name"]), text(o["description"]), {}, {}};
            for (const QJsonValue& i : o["path"].toArray())
                e.path.push_back(i.toInt());
            for (const QJsonValue& s : o["states"].toArray())
                e.states.insert(text(s));
            for (const QJsonValue& a : o["actions"].toArray())
                e.actions.push_back(text(a));
            window.elements.push_back(std::move(e));
        }
        windows.push_back(std::move(window));
    }
    return windows;
}

// The roles a person acts on.
bool actionable(const Element& e)
{
    static const std::set<std::string> roles = {
        "push button", "toggle button", "check box",   "radio button", "page tab",  "text", "password text",
        "combo box",   "link",          "spin button", "slider",       "menu item", "entry"};
    return roles.contains(e.role) && e.states.contains("focusable");
}

// The texts of the interface in a language that another language words differently.
std::set<std::string> textsOnlyOf(AppLanguage language, AppLanguage other)
{
    std::set<std::string> texts;
    const AppCopy& mine = AppCopy::forLanguage(language);
    const AppCopy& theirs = AppCopy::forLanguage(other);
#define KORVEL_COPY_TEXT(field)                                                                                        \
    if (mine.field != theirs.field && mine.field.size() > 3)                                                           \
        texts.insert(std::string(mine.field));
    KORVEL_APP_COPY_FIELDS(KORVEL_COPY_TEXT)
#undef KORVEL_COPY_TEXT
    return texts;
}

// Runs the reader and the application's event loop together: the application answers the reader's questions.
class Reader {
public:
    QByteArray tree(qint64 pid)
    {
        QProcess process;
        process.start(QStringLiteral("/usr/bin/python3"), {reader, QStringLiteral("tree"), QString::number(pid)});
        EXPECT_TRUE(runEventLoopUntil([&] { return process.state() == QProcess::NotRunning; },
                                      std::chrono::milliseconds(60000)))
            << "the reader did not finish";
        const QByteArray errors = process.readAllStandardError();
        EXPECT_EQ(process.exitCode(), 0) << errors.toStdString();
        const QByteArray tree = process.readAllStandardOutput();
        EXPECT_FALSE(tree.isEmpty()) << "the reader found no window: " << errors.toStdString();
        return tree;
    }
};

// Events as a reader hears them, from start() until the sentinel's notification.
class Listener {
public:
    void start(qint64 pid, QWidget* window)
    {
        window_ = window;
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {reader, QStringLiteral("listen"), QString::number(pid), sentinel()});
        ASSERT_TRUE(runEventLoopUntil([&] {
            output_ += process_.readAllStandardOutput();
            return output_.contains("ready\n") || process_.state() == QProcess::NotRunning;
        })) << "the listener did not start";
        ASSERT_TRUE(output_.contains("ready\n")) << process_.readAllStandardError().toStdString();
        // The application learns of a new listener through the registry, a little later: until it sends the
        // listener a probe, nothing it sends would be heard.
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 50) << "the application sends the listener nothing";
            platform::announce(window_, probe());
            if (runEventLoopUntil(
                    [&] {
                        output_ += process_.readAllStandardOutput();
                        for (const QByteArray& line : output_.split('\n'))
                            if (line.contains("\"name\": \"probe\"") && line.contains("state-changed:showing"))
                                return true;
                        return false;
                    },
                    std::chrono::milliseconds(500)))
                break;
        }
        output_.clear();
    }

    // Everything heard until now.
    std::vector<QJsonObject> stop()
    {
        platform::announce(window_, sentinel());
        EXPECT_TRUE(runEventLoopUntil(
            [&] {
                output_ += process_.readAllStandardOutput();
                return process_.state() == QProcess::NotRunning;
            },
            std::chrono::milliseconds(20000)))
            << "the listener did not hear the end";
        output_ += process_.readAllStandardOutput();
        std::vector<QJsonObject> events;
        for (const QByteArray& line : output_.split('\n'))
            if (line.startsWith('{'))
                events.push_back(QJsonDocument::fromJson(line).object());
        return events;
    }

    ~Listener()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    static QString sentinel() { return QStringLiteral("end of the listening"); }
    // Sent until one is heard: one sent before may still come after.
    static QString probe() { return QStringLiteral("probe"); }

private:
    QProcess process_;
    QByteArray output_;
    QPointer<QWidget> window_;
};

// Orca, the screen reader, on the desktop's accessibility bus (screen-reader.py): what it speaks, from its own record,
// read while it runs. Orca asks the application about each event it hears, and the application answers on its
// event loop: the waits here run that loop.
class ScreenReader {
public:
    static bool installed() { return !QStandardPaths::findExecutable(QStringLiteral("orca")).isEmpty(); }

    // Until Orca has said it is on.
    void start(const std::filesystem::path& folder)
    {
        record_ = folder / "orca-record.txt";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Its settings stay in memory, not in the desktop's settings of the person running the tests.
        environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
        process_.setProcessEnvironment(environment);
        const QStringList orca = {QStringLiteral("/usr/bin/python3"), screenReader, path(record_),
                                  path(folder / "orca-preferences")};
        // Orca will not start beside another Orca of the same user: one of another test run on this machine is not
        // seen from a process namespace of its own (root only).
        if (::geteuid() == 0)
            process_.start(QStringLiteral("unshare"),
                           QStringList{QStringLiteral("--pid"), QStringLiteral("--fork"),
                                       QStringLiteral("--mount-proc"), QStringLiteral("--kill-child")} +
                               orca);
        else
            process_.start(orca.front(), orca.mid(1));
        ASSERT_TRUE(runEventLoopUntil([&] { return !spoken().empty() || process_.state() == QProcess::NotRunning; },
                                      std::chrono::milliseconds(60000)))
            << "Orca said nothing in a minute";
        ASSERT_FALSE(spoken().empty()) << "Orca ended with " << process_.exitCode() << ": "
                                       << process_.readAllStandardError().toStdString();
    }

    // Each line Orca spoke, in order.
    const std::vector<std::string>& spoken()
    {
        QFile file(path(record_));
        if (file.open(QIODevice::ReadOnly) && file.seek(read_)) {
            pending_ += file.readAll();
            read_ = file.pos();
        }
        for (qsizetype end; (end = pending_.indexOf('\n')) >= 0; pending_.remove(0, end + 1)) {
            const std::string line = pending_.left(end).toStdString();
            const std::string mark = "SPEECH OUTPUT: '";
            if (const auto at = line.find(mark); at != std::string::npos)
                spoken_.push_back(line.substr(at + mark.size()));
        }
        return spoken_;
    }

    // Whether Orca spoke the words in a line after the one at from; its place, or the end.
    std::size_t find(const std::string& words, std::size_t from = 0)
    {
        const auto& lines = spoken();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(words) != std::string::npos)
                return i;
        return lines.size();
    }

    // Waits until Orca spoke the words after the line at from; the line's place, or the end after the limit.
    std::size_t waitFor(const std::string& words, std::size_t from = 0)
    {
        std::size_t at = 0;
        runEventLoopUntil(
            [&] {
                at = find(words, from);
                return at < spoken().size();
            },
            std::chrono::milliseconds(30000));
        return at;
    }

    // Waits until Orca has said nothing new for a while; the number of lines it spoke then.
    std::size_t waitUntilQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(1500))
    {
        std::size_t lines = spoken().size();
        auto since = std::chrono::steady_clock::now();
        runEventLoopUntil(
            [&] {
                if (const std::size_t now = spoken().size(); now != lines) {
                    lines = now;
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since >= quiet;
            },
            std::chrono::milliseconds(20000));
        return lines;
    }

    // Orca's whole record, kept beside the pictures (<build>/screenshots/orca-record.txt).
    ~ScreenReader()
    {
        if (!record_.empty()) {
            const auto kept = testing::screenshotDirectory() / "orca-record.txt";
            std::error_code ignored;
            std::filesystem::copy_file(record_, kept, std::filesystem::copy_options::overwrite_existing, ignored);
        }
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished();
            }
        }
    }

private:
    static QString path(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }
    static inline const QString screenReader = QStringLiteral(KORVEL_DESKTOP_TEST_DIR "/screen-reader.py");

    QProcess process_;
    std::filesystem::path record_;
    qint64 read_ = 0;
    QByteArray pending_;
    std::vector<std::string> spoken_;
};

// Real input: the X server's test extension, through xdotool.
void press(const QString& keys)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
    ASSERT_TRUE(process.waitForFinished(10000)) << "xdotool key " << keys.toStdString();
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

// What a reader would speak on its own, not asked: the notifications that appeared.
std::vector<std::string> announcements(const std::vector<QJsonObject>& events)
{
    std::vector<std::string> spoken;
    for (const QJsonObject& e : events)
        if (text(e["type"]).starts_with("object:state-changed:showing") && text(e["role"]) == "notification" &&
            e["detail1"].toInt() == 1 && text(e["name"]) != Listener::sentinel().toStdString() &&
            text(e["name"]) != Listener::probe().toStdString())
            spoken.push_back(text(e["name"]));
    return spoken;
}

// The name and description changes Qt told assistive technologies of, and of what, while counted.
struct TextChanges {
    int count = 0;
    std::string where;
};

TextChanges& countedTextChanges()
{
    static TextChanges changes;
    return changes;
}

void countTextChange(QAccessibleEvent* event)
{
    if (event->type() != QAccessible::NameChanged && event->type() != QAccessible::DescriptionChanged)
        return;
    TextChanges& changes = countedTextChanges();
    ++changes.count;
    QObject* object = event->object();
    changes.where += std::string("\n  ") + (event->type() == QAccessible::NameChanged ? "name" : "description") +
                     " of " + (object ? object->metaObject()->className() : "?") + " \"" +
                     (object ? object->objectName().toStdString() : "") + "\"";
    if (auto* widget = qobject_cast<QWidget*>(object))
        changes.where +=
            " \"" +
            (event->type() == QAccessible::NameChanged ? widget->accessibleName() : widget->accessibleDescription())
                .toStdString() +
            "\"";
}

class DesktopAccessibilityTest : public DesktopTest {
protected:
    void SetUp() override
    {
        DesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (qEnvironmentVariable("KORVEL_ACCESSIBILITY_BUS").isEmpty())
            GTEST_SKIP() << "needs the accessibility bus (tests/desktop/on-a-desktop.sh --with-accessibility-bus)";
    }

    void launch()
    {
        KorvelVPNApplication::Options options;
        options.useTray = false;
        make(options);
        app->launch();
        ASSERT_TRUE(runEventLoopUntil([&] { return app->mainWindow()->isActiveWindow(); }))
            << "the window manager did not focus the window";
        waitForTheAccount();
    }

    void changeLanguage(AppLanguage language)
    {
        runtime->language().setSelection(language);
        test::drain();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test::drain();
    }

    // What the reader found, also kept beside the pictures (<build>/screenshots/accessibility-<name>.json).
    std::vector<Window> windows(const std::string& name = {})
    {
        testing::finishAnimations();
        test::drain();
        const QByteArray tree = Reader().tree(QCoreApplication::applicationPid());
        if (!name.empty()) {
            QFile file(QString::fromStdString(
                (testing::screenshotDirectory() / ("accessibility-" + name + ".json")).string()));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(tree) == tree.size());
        }
        return parseTree(tree);
    }

    QAbstractButton* powerButton() const { return dashboard()->hero()->primaryAction()->button(); }

    // The settings' account page, with a recovery kit to copy from: its support code's Copy, or null.
    QAbstractButton* openAccountCopy()
    {
        app->rootView()->selectTab(AppTab::settings);
        test::drain();
        auto* settings = qobject_cast<SettingsView*>(app->rootView()->page(AppTab::settings));
        if (!settings)
            return nullptr;
        // The account the launch made keeps its kit pending until it is confirmed.
        if (!store->pendingRecoveryKit())
            return nullptr;
        settings->content().setSelectedDetail(SettingsDetailDestination::account);
        test::drain();
        auto* panel = settings->findChild<AccountContinuityView*>();
        return panel ? panel->copyButton(RecoveryField::supportCode) : nullptr;
    }

    // One screen the sweep visits: a tab of the rail, or a page opened from one.
    struct Screen {
        std::string name;
        std::optional<AppTab> tab; // the rail's tab it is, or none for a page opened from a tab
        std::function<void()> open;
    };

    // The tab shown, as the page it is, or null.
    template <class Page> Page* showTab(AppTab tab)
    {
        app->rootView()->selectTab(tab);
        test::drain();
        return qobject_cast<Page*>(app->rootView()->page(tab));
    }

    // Every tab, then every page of the settings and of the support centre.
    std::vector<Screen> screens()
    {
        std::vector<Screen> all;
        for (AppTab tab : allCases<AppTab>())
            all.push_back({std::string(rawValue(tab)), tab, [this, tab] {
                               // A tab with pages opens on its first.
                               if (auto* settings = showTab<SettingsView>(tab))
                                   settings->content().setSelectedDetail(std::nullopt);
                               if (auto* support = qobject_cast<SupportCenterView*>(app->rootView()->page(tab)))
                                   support->primaryPanels()->setSelectedDetail(std::nullopt);
                           }});
        for (SettingsDetailDestination page : allCases<SettingsDetailDestination>())
            all.push_back({"settings-" + std::string(rawValue(page)), std::nullopt, [this, page] {
                               if (auto* settings = showTab<SettingsView>(AppTab::settings))
                                   settings->content().setSelectedDetail(page);
                           }});
        for (SupportDetailDestination page : allCases<SupportDetailDestination>())
            all.push_back({"support-" + std::string(rawValue(page)), std::nullopt, [this, page] {
                               if (auto* support = showTab<SupportCenterView>(AppTab::support))
                                   support->primaryPanels()->setSelectedDetail(page);
                           }});
        return all;
    }

    // What the shown screen tells a reader while the store and the controller each say they changed, with
    // nothing new in either: Qt reports every name or description set, changed or not, and a reader flooded with
    // them drops what follows, announcements among them.
    TextChanges textChangesOverARefreshWithNothingNew()
    {
        testing::finishAnimations();
        test::drain();
        EXPECT_TRUE(QAccessible::isActive()) << "assistive technologies are not told anything here";
        countedTextChanges() = {};
        // Seen here instead of reaching the bridge, for the length of the refresh.
        const auto before = QAccessible::installUpdateHandler(countTextChange);
        runtime->store().changes().notifyDidChange("");
        runtime->vpn().notifyDidChange("");
        test::drain();
        testing::finishAnimations();
        test::drain();
        QAccessible::installUpdateHandler(before);
        return countedTextChanges();
    }

    // The settings' referral panel asks the service as soon as a settings page opens.
    test::FakeReferralService referrals{service, {.accountId = ""}};
};

// What a reader finds wrong with one window, and its counts.
struct Sweep {
    std::string faults; // one a line
    int elements = 0;
    int named = 0;
    int unnamed = 0;
    int actionable = 0;
};

void fault(Sweep& sweep, const std::string& what)
{
    sweep.faults += "\n  " + what;
}

Sweep sweep(const Window& window, const std::set<std::string>& foreignTexts)
{
    Sweep out;
    for (const Element& e : window.elements) {
        if (!e.showing())
            continue;
        ++out.elements;
        (e.name.empty() ? out.unnamed : out.named) += 1;
        if (actionable(e)) {
            ++out.actionable;
            if (e.name.empty())
                fault(out, "unnamed " + e.where());
        }
        if ((e.role == "image" || e.role == "icon") && e.name.empty())
            fault(out, "a picture neither named nor hidden: " + e.where());
        // A plain frame inside a window is a rule or a box Qt took for a window's frame.
        if (e.role == "frame" && !e.path.empty())
            fault(out, "a frame inside the window: " + e.where());
        // Qt's role for a stack of pages; a reader says "layered pane" of what is only the page's container.
        if (e.role == "layered pane")
            fault(out, "a stack of pages offered as a layered pane: " + e.where());
        for (const std::string* words : {&e.name, &e.description})
            if (foreignTexts.contains(*words))
                fault(out, "in another language: " + e.where() + " \"" + *words + "\"");
    }
    return out;
}

const Window* mainWindow(const std::vector<Window>& windows)
{
    for (const Window& w : windows)
        if (w.role == "frame")
            return &w;
    return nullptr;
}
// A pointer into a tree that is gone at the end of the statement.
const Window* mainWindow(std::vector<Window>&&) = delete;

TEST_F(DesktopAccessibilityTest, EveryScreenOffersNamedElementsOfTheirRolesInEachLanguage)
{
    launch();
    for (AppLanguage language : {AppLanguage::english, AppLanguage::japanese, AppLanguage::simplifiedChinese}) {
        changeLanguage(language);
        const AppLanguage other = language == AppLanguage::english ? AppLanguage::japanese : AppLanguage::english;
        const std::set<std::string> foreign = textsOnlyOf(other, language);
        for (const Screen& screen : screens()) {
            screen.open();
            test::drain();
            const std::string name = screen.name + " in " + std::string(rawValue(language));
            SCOPED_TRACE(name);
            const auto shown = windows(screen.name + "-" + std::string(rawValue(language)));
            const Window* window = mainWindow(shown);
            ASSERT_NE(window, nullptr) << "the window is not on the accessibility bus";
            EXPECT_EQ(window->name, std::string(AppCopy::current().productName));
            const Sweep found = sweep(*window, foreign);
            EXPECT_TRUE(found.faults.empty()) << name << ":" << found.faults;
            const TextChanges idle = textChangesOverARefreshWithNothingNew();
            EXPECT_EQ(idle.count, 0) << name << ": a refresh with nothing new renamed" << idle.where;
            std::cout << "[ sweep ] " << name << ": " << found.elements << " showing elements, " << found.named
                      << " named, " << found.unnamed << " without a name, " << found.actionable << " to act on, "
                      << idle.count << " name or description changes in a refresh with nothing new" << std::endl;
            if (!screen.tab)
                continue;
            const AppTab tab = *screen.tab;

            // The connection's status is a status bar, which readers watch.
            if (tab == AppTab::connect) {
                const std::string status = dashboard()->hero()->statusLine()->text();
                const auto line = std::find_if(window->elements.begin(), window->elements.end(),
                                               [&](const Element& e) { return e.name == status && e.showing(); });
                ASSERT_NE(line, window->elements.end()) << "no element says " << status;
                EXPECT_EQ(line->role, "status bar") << line->where();
            }
            // The rail: one page tab per tab, named by its title, the shown one selected.
            for (AppTab each : allCases<AppTab>()) {
                const std::string title = RootShell::tabTitle(each);
                const auto it = std::find_if(window->elements.begin(), window->elements.end(),
                                             [&](const Element& e) { return e.name == title && e.showing(); });
                ASSERT_NE(it, window->elements.end()) << "no element named " << title;
                EXPECT_EQ(it->role, "page tab") << it->where();
                EXPECT_EQ(it->states.contains("selected"), each == tab) << it->where();
                EXPECT_FALSE(it->states.contains("checked")) << it->where();
            }
        }
    }
}

// Each sheet the dashboard opens (the data-use notice, the region picker) is a dialog a reader names as it opens,
// and what it holds is named like every screen.
TEST_F(DesktopAccessibilityTest, EverySheetIsANamedDialog)
{
    launch();
    struct Opening {
        const char* name;
        std::function<QAbstractButton*()> control;
        std::function<platform::Sheet*()> sheet;
        std::string title;
    };
    const Opening openings[] = {
        {"data-use-notice", [&] { return powerButton(); }, [&] { return dashboard()->dataUseSheet(); },
         std::string(AppCopy::current().dataUseTitle)},
        {"region-picker", [&] { return dashboard()->hero()->locationButton(); },
         [&] { return dashboard()->regionPickerSheet(); }, std::string(AppCopy::current().locationsTitle)},
    };
    for (const Opening& opening : openings) {
        SCOPED_TRACE(opening.name);
        QAbstractButton* control = opening.control();
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(runEventLoopUntil([&] { return control->hasFocus(); }));
        press(QStringLiteral("Return"));
        ASSERT_TRUE(runEventLoopUntil([&] {
            platform::Sheet* sheet = opening.sheet();
            return sheet && sheet->isVisible() && sheet->isActiveWindow();
        })) << "no sheet";
        const auto shown = windows(opening.name);
        const auto dialog =
            std::find_if(shown.begin(), shown.end(), [](const Window& w) { return w.role == "dialog"; });
        ASSERT_NE(dialog, shown.end()) << "the sheet is not a dialog";
        EXPECT_EQ(dialog->name, opening.title);
        const Sweep found = sweep(*dialog, textsOnlyOf(AppLanguage::japanese, AppLanguage::english));
        EXPECT_TRUE(found.faults.empty()) << found.faults;
        std::cout << "[ sweep ] " << opening.name << ": " << found.elements << " showing elements, " << found.named
                  << " named, " << found.unnamed << " without a name, " << found.actionable << " to act on"
                  << std::endl;
        press(QStringLiteral("Escape"));
        ASSERT_TRUE(runEventLoopUntil([&] { return !opening.sheet() || !opening.sheet()->isVisible(); }));
        test::drain();
    }
}

// Every status the window shows during a connect reaches the reader as a notification, while the focus stays on
// the power button; so does a confirmation that shows no status of its own ("Copied").
TEST_F(DesktopAccessibilityTest, StatusesAndConfirmationsAreAnnounced)
{
    // The attempt's waits run on these; they are let run out at the end.
    ScopedManualClocks clocks;
    launch();
    store->acceptDataUseDisclosure();
    test::drain();
    std::vector<std::string> announced;
    platform::setLiveStatusObserver([&](QWidget*, const QString& text) {
        if (text != Listener::probe() && text != Listener::sentinel())
            announced.push_back(text.toStdString());
    });
    powerButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(runEventLoopUntil([&] { return powerButton()->hasFocus(); }));
    Listener listener;
    ASSERT_NO_FATAL_FAILURE(listener.start(QCoreApplication::applicationPid(), app->mainWindow()));
    press(QStringLiteral("Return"));
    const std::string connecting(AppCopy::current().connecting);
    ASSERT_TRUE(runEventLoopUntil([&] {
        return std::find(announced.begin(), announced.end(), connecting) != announced.end();
    })) << "the status line never said "
        << connecting;
    // Whatever the connect comes to here (the in-process host has no provider) is heard as it comes.

    // The account's Copy, pressed from the keyboard.
    QAbstractButton* copy = openAccountCopy();
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(copy->isVisible());
    copy->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(runEventLoopUntil([&] { return copy->hasFocus(); }));
    press(QStringLiteral("space"));
    const std::string copied(AppCopy::current().copiedValue);
    ASSERT_TRUE(runEventLoopUntil([&] {
        return std::find(announced.begin(), announced.end(), copied) != announced.end();
    })) << "no "
        << copied;

    const auto events = listener.stop();
    platform::setLiveStatusObserver({});
    clocks.clocks().advance(std::chrono::minutes(5));
    test::drain();
    const auto heard = announcements(events);
    std::cout << "[ sweep ] announcements made " << announced.size() << ", heard " << heard.size() << ":";
    for (const auto& words : heard)
        std::cout << " \"" << words << "\"";
    std::cout << std::endl;
    std::string all;
    for (const QJsonObject& e : events)
        all += "\n  " + QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_EQ(heard, announced) << "each announcement reaches the reader once, in order; heard:" << all;
}

// Orca speaks what the application announces, in English and in Japanese: each status of a connect while the focus
// stays on the power button, "Copied" from the account's Copy, the created ticket from the support page.
TEST_F(DesktopAccessibilityTest, OrcaSpeaksEveryStatusAndConfirmationInEnglishAndJapanese)
{
    if (!ScreenReader::installed())
        GTEST_SKIP() << "Orca is not installed (scripts/setup-deps installs it)";
    // The connect's waits and the copy's lifetime run on these.
    ScopedManualClocks clocks;
    test::FakeSupportService support{service};
    testing::TemporaryDirectory folder("orca");
    ScreenReader orca;
    ASSERT_NO_FATAL_FAILURE(orca.start(folder.path()));
    launch();
    store->acceptDataUseDisclosure();
    test::drain();
    std::vector<std::string> announced;
    platform::setLiveStatusObserver([&](QWidget*, const QString& text) { announced.push_back(text.toStdString()); });
    // The announcements Orca was heard to speak, in order: those before this one.
    std::size_t spokenAnnouncements = 0;
    // Made since the last that Orca was heard to speak (one made before may say the same words).
    const auto madeAnnouncement = [&](const std::string& words) {
        return runEventLoopUntil([&] {
            return std::find(announced.begin() + static_cast<std::ptrdiff_t>(spokenAnnouncements), announced.end(),
                             words) != announced.end();
        });
    };
    const auto pressOn = [&](QWidget* control, const QString& key) {
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(runEventLoopUntil([&] { return control->hasFocus(); })) << control->metaObject()->className();
        press(key);
    };
    // Orca speaks in its own time, asking the application about each event it heard; after each step the test
    // waits for it, as a person waits to hear how the step went. Orca drops what it has not spoken yet when too
    // much comes at once.
    std::size_t nextLine = 0;
    std::vector<std::string> heard;
    const auto orcaSpokeEveryAnnouncement = [&] {
        runEventLoopUntil(
            [&] {
                for (; spokenAnnouncements < announced.size(); ++spokenAnnouncements) {
                    const std::size_t at = orca.find(announced[spokenAnnouncements], nextLine);
                    if (at == orca.spoken().size())
                        return false;
                    heard.push_back(orca.spoken()[at]);
                    nextLine = at + 1;
                }
                return true;
            },
            std::chrono::milliseconds(20000));
        if (spokenAnnouncements == announced.size())
            return ::testing::AssertionSuccess();
        std::string said;
        for (const std::string& line : orca.spoken())
            said += "\n  '" + line;
        return ::testing::AssertionFailure() << "Orca did not speak \"" << announced[spokenAnnouncements]
                                             << "\" (each announcement, in order); it said:" << said;
    };

    for (AppLanguage language : {AppLanguage::english, AppLanguage::japanese}) {
        SCOPED_TRACE(std::string(rawValue(language)));
        changeLanguage(language);
        const AppCopy& copy = AppCopy::current();
        // A status still shown says itself again in the new language, amid the renames of every element that
        // Orca drops: what is heard is checked from here on.
        spokenAnnouncements = announced.size();

        // A connect from the power button, run to its end. The language change renamed every element at once, and
        // Orca drops what waits behind so much: the person hears the focused button before pressing it.
        app->rootView()->selectTab(AppTab::connect);
        test::drain();
        const std::size_t beforeTheFocus = orca.spoken().size();
        powerButton()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(runEventLoopUntil([&] { return powerButton()->hasFocus(); }));
        const std::string power =
            QAccessible::queryAccessibleInterface(powerButton())->text(QAccessible::Name).toStdString();
        ASSERT_TRUE(
            runEventLoopUntil([&] { return orca.find(power + " push button", beforeTheFocus) < orca.spoken().size(); },
                              std::chrono::milliseconds(20000)))
            << "Orca did not speak the focused power button, " << power;
        press(QStringLiteral("Return"));
        ASSERT_TRUE(madeAnnouncement(std::string(copy.connecting))) << "the status line never said " << copy.connecting;
        ASSERT_TRUE(runEventLoopUntil([&] {
            clocks.clocks().advance(std::chrono::seconds(1));
            return !runtime->vpn().connectionCommandInFlight();
        })) << "the connect did not end";
        ASSERT_TRUE(orcaSpokeEveryAnnouncement());

        // The account's Copy, once the last one has left the clipboard.
        clocks.clocks().advance(AccountContinuityModel::copyLifetime);
        test::drain();
        QAbstractButton* copyButton = openAccountCopy();
        ASSERT_NE(copyButton, nullptr);
        ASSERT_NO_FATAL_FAILURE(pressOn(copyButton, QStringLiteral("space")));
        ASSERT_TRUE(madeAnnouncement(std::string(copy.copiedValue))) << "no " << copy.copiedValue;
        ASSERT_TRUE(orcaSpokeEveryAnnouncement());
        // Pressed again while it says "Copied": its name stays, and the press is heard all the same, once Orca has
        // said all it had to say of the first.
        const auto copiesTold = [&] { return std::count(announced.begin(), announced.end(), copy.copiedValue); };
        const auto toldBefore = copiesTold();
        const std::size_t beforeTheSecond = orca.waitUntilQuiet();
        ASSERT_NO_FATAL_FAILURE(pressOn(copyButton, QStringLiteral("space")));
        ASSERT_TRUE(runEventLoopUntil([&] { return copiesTold() > toldBefore; }))
            << "a second press of Copy told nothing";
        const std::size_t second = orca.waitFor(std::string(copy.copiedValue), beforeTheSecond);
        EXPECT_LT(second, orca.spoken().size()) << "Orca did not speak the second press of Copy";
        nextLine = std::max(nextLine, beforeTheSecond);
        ASSERT_TRUE(orcaSpokeEveryAnnouncement());

        // A ticket sent from the support page.
        app->rootView()->selectTab(AppTab::support);
        test::drain();
        QWidget* help = app->rootView()->page(AppTab::support);
        if (auto* row = help->findChild<QAbstractButton*>(QStringLiteral("support-section-tickets"));
            row && row->isVisible())
            row->click();
        SupportTicketView* tickets = nullptr;
        ASSERT_TRUE(runEventLoopUntil([&] {
            tickets = help->findChild<SupportTicketView*>();
            return tickets && tickets->isVisible();
        })) << "no ticket page";
        // Typed in as an edit (keys would each wait on Orca's keyboard listener).
        tickets->subjectField()->insert(QStringLiteral("Slow in the evening"));
        tickets->messageField()->setPlainText(QStringLiteral("Pages load slowly after eight."));
        ASSERT_TRUE(runEventLoopUntil([&] { return tickets->sendButton()->isEnabled(); })) << "Send stays disabled";
        ASSERT_NO_FATAL_FAILURE(pressOn(tickets->sendButton(), QStringLiteral("Return")));
        ASSERT_TRUE(madeAnnouncement(std::string(copy.supportTicketOpened))) << "no " << copy.supportTicketOpened;
        ASSERT_TRUE(orcaSpokeEveryAnnouncement());
    }
    platform::setLiveStatusObserver({});
    clocks.clocks().advance(std::chrono::minutes(5));
    test::drain();
    std::cout << "[ orca ] announced " << announced.size() << ", Orca spoke:";
    for (const std::string& line : heard)
        std::cout << " '" << line;
    std::cout << std::endl;
}

// Choosing a tab of the rail tells a reader which tab is selected now and which is not any more, never that a tab
// was checked: a reader would say "checked" or "not checked" of it.
TEST_F(DesktopAccessibilityTest, TheRailsTabsTellAReaderOfTheirSelectionNeverOfACheck)
{
    launch();
    Listener listener;
    ASSERT_NO_FATAL_FAILURE(listener.start(QCoreApplication::applicationPid(), app->mainWindow()));
    std::vector<std::string> expected;
    AppTab shown = app->rootView()->selectedTab();
    for (AppTab tab : {AppTab::locations, AppTab::settings, AppTab::connect}) {
        QWidget* button = app->rootView()->shell().button(tab);
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(runEventLoopUntil([&] { return button->hasFocus(); }));
        press(QStringLiteral("Return"));
        ASSERT_TRUE(runEventLoopUntil([&] { return app->rootView()->selectedTab() == tab; }))
            << "Return did not choose " << rawValue(tab);
        test::drain();
        // In the rail's order.
        for (AppTab each : allCases<AppTab>())
            if (each == shown || each == tab)
                expected.push_back(RootShell::tabTitle(each) + (each == tab ? " selected" : " not selected"));
        shown = tab;
    }
    const auto events = listener.stop();
    std::vector<std::string> selections;
    std::string checks;
    for (const QJsonObject& e : events) {
        if (text(e["role"]) != "page tab")
            continue;
        const std::string type = text(e["type"]);
        if (type.starts_with("object:state-changed:selected"))
            selections.push_back(text(e["name"]) + (e["detail1"].toInt() ? " selected" : " not selected"));
        if (type.starts_with("object:state-changed:checked"))
            checks += "\n  " + QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
    }
    EXPECT_TRUE(checks.empty()) << "a tab was told checked:" << checks;
    EXPECT_EQ(selections, expected);
}

// A refresh of the dashboard that changes nothing tells a reader nothing, three times over.
TEST_F(DesktopAccessibilityTest, ARefreshWithNothingNewTellsAReaderNothing)
{
    launch();
    ASSERT_TRUE(QAccessible::isActive()) << "assistive technologies are not told anything here";
    dashboard()->refresh();
    test::drain();
    countedTextChanges() = {};
    // Seen here instead of reaching the bridge, for the length of the test.
    const auto before = QAccessible::installUpdateHandler(countTextChange);
    for (int i = 0; i < 3; ++i) {
        dashboard()->refresh();
        test::drain();
    }
    QAccessible::installUpdateHandler(before);
    EXPECT_EQ(countedTextChanges().count, 0) << countedTextChanges().where;
}

// A language changed with the picker leaves the focus on the picker, and the reader finds it there, renamed; so
// does a change with the focus on the rail.
TEST_F(DesktopAccessibilityTest, ALanguageChangeKeepsTheFocusWhereItWas)
{
    launch();
    app->rootView()->selectTab(AppTab::settings);
    test::drain();
    auto* settings = qobject_cast<SettingsView*>(app->rootView()->page(AppTab::settings));
    ASSERT_NE(settings, nullptr);
    settings->content().setSelectedDetail(SettingsDetailDestination::language);
    test::drain();
    const auto focusOn = [&](const QString& name) -> QWidget* {
        auto* widget = app->mainWindow()->findChild<QWidget*>(name);
        if (!widget)
            return nullptr;
        widget->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(runEventLoopUntil([&] { return widget->hasFocus(); })) << name.toStdString();
        return widget;
    };
    ASSERT_NE(focusOn(QStringLiteral("appLanguagePicker")), nullptr) << "no language picker";
    for (AppLanguage language : {AppLanguage::japanese, AppLanguage::simplifiedChinese, AppLanguage::english}) {
        SCOPED_TRACE(std::string(rawValue(language)));
        changeLanguage(language);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus->objectName(), "appLanguagePicker")
            << "the focus went to " << focus->metaObject()->className() << " " << focus->accessibleName().toStdString();
        const std::vector<Window> tree = windows();
        const Window* window = mainWindow(tree);
        ASSERT_NE(window, nullptr);
        const auto focused = std::find_if(window->elements.begin(), window->elements.end(),
                                          [](const Element& e) { return e.states.contains("focused"); });
        ASSERT_NE(focused, window->elements.end()) << "the reader finds no focus";
        EXPECT_EQ(focused->role, "combo box") << focused->where();
        // Qt names a combo box by its value on Linux; its label is a relation.
        EXPECT_EQ(focused->name, std::string(appLanguage::displayName(language))) << focused->where();
    }

    QWidget* rail = app->rootView()->shell().button(AppTab::settings);
    rail->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(runEventLoopUntil([&] { return rail->hasFocus(); }));
    changeLanguage(AppLanguage::japanese);
    EXPECT_EQ(QApplication::focusWidget(), rail);
}

} // namespace
} // namespace korvel
