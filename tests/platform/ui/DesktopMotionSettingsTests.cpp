/*
 * Checks how the desktop's settings for motion, contrast and power reach the preference objects
 * and the gate that lets a view animate. Settings come from files in temporary or per-user config
 * folders and from fake D-Bus services, each published on a private bus, so the session's own bus
 * is not asked by these fakes. A test typically publishes a fake, builds the object under test
 * with that bus's address, then runs the event loop until the answer or signal has arrived.
 * Waiting for a condition that already holds proves nothing, so several tests also drain the loop
 * or compare the full list of notifications. Overrides and system monitors are shared by the
 * process and are put back at the end of the tests that set them.
 */
#include "platform/power/LowPowerMode.h"
#include "platform/power/PowerProfileMonitor.h"
#include "platform/ui/IncreasedContrast.h"
#include "platform/ui/MotionGate.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/ReduceMotion.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/PrivateBus.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMetaMethod>
#include <QStandardPaths>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::PrivateBus;
using korvel::testing::TemporaryDirectory;

namespace {

// The shell returns zero only if the program was found and ran, so a machine without it skips the
// bus tests instead of failing them.
bool haveDbusDaemon()
{
    return std::system("dbus-daemon --version >/dev/null 2>&1") == 0;
}

// Written beside and renamed over, as editors and settings daemons do.
void writeFile(const std::filesystem::path& path, const std::string& text)
{
    // This also makes the gtk-3.0 folder on first use, so a watcher has to cope with a folder that
    // did not exist when it started.
    std::filesystem::create_directories(path.parent_path());
    const auto temporary = path.string() + ".new";
    // The stream is a temporary that closes at the end of this statement, so the whole text is
    // written before the rename puts it in place and a reader does not find half a file.
    std::ofstream(temporary) << text;
    std::filesystem::rename(temporary, path);
}

// The theme line stands before the key that matters, so the reader has to find the key by name and
// not by position.
std::string gtkSettings(const std::string& value)
{
    return "[Settings]\ngtk-theme-name=Adwaita\ngtk-enable-animations=" + value + "\n";
}

// The factor sits in the second group, so it is found only by a reader that keeps groups apart. A
// factor of 0 means instant animations, which counts as reduced motion; 1 does not.
std::string kdeGlobals(const std::string& factor)
{
    return "[General]\nColorScheme=Breeze\n\n[KDE]\nAnimationDurationFactor=" + factor + "\n";
}

TEST(ReduceMotionTest, TheFirstSourceThatSaysDecides)
{
    // An empty string means that the file is not written at all, which differs from a file that
    // lacks the key.
    struct Case {
        const char* name;
        std::string userGtk, systemGtk, userKde, systemKde;
        bool on;
    };
    // KDE is asked before GTK, and the user's GTK file before the system's. A value that cannot be
    // read counts as not said: with "maybe" in the user's file and "false" in the system's, the
    // second decides and motion is reduced. A readable "true" in the user's file ends the search,
    // so the system's "false" is not reached.
    const Case cases[] = {
        {"nothing said", "", "", "", "", false},
        {"GTK off", gtkSettings("false"), "", "", "", true},
        {"GTK off as a number, system-wide only", "", gtkSettings("0"), "", "", true},
        {"the user's GTK over the system's", gtkSettings("true"), gtkSettings("false"), "", "", false},
        {"a GTK value it cannot read falls through", gtkSettings("maybe"), gtkSettings("false"), "", "", true},
        {"KDE instant", gtkSettings("true"), "", kdeGlobals("0"), "", true},
        {"KDE over GTK", gtkSettings("false"), "", kdeGlobals("1"), "", false},
        {"KDE system-wide", "", "", "", kdeGlobals("0.0"), true},
        {"a KDE factor that is no number falls through to GTK", gtkSettings("false"), "", kdeGlobals("fast"), "", true},
        {"KDE without the key", gtkSettings("false"), "", "[KDE]\nSingleClick=false\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        const auto user = directory.path() / "user", system = directory.path() / "system";
        std::filesystem::create_directories(user);
        std::filesystem::create_directories(system);
        if (!c.userGtk.empty())
            writeFile(user / "gtk-3.0/settings.ini", c.userGtk);
        if (!c.systemGtk.empty())
            writeFile(system / "gtk-3.0/settings.ini", c.systemGtk);
        if (!c.userKde.empty())
            writeFile(user / "kdeglobals", c.userKde);
        if (!c.systemKde.empty())
            writeFile(system / "kdeglobals", c.systemKde);
        // The empty bus address leaves the portal out, so the files alone decide. The folders are
        // given in order of precedence, the user's first. The answer is there right after
        // construction, without the event loop running.
        ReduceMotion motion({std::string(), {QString::fromStdString(user), QString::fromStdString(system)}});
        EXPECT_EQ(motion.isOn(), c.on);
    }
}

// The desktop's own files change while an animated view is shown: its gate tells at once.
TEST(ReduceMotionTest, ASettingsFileChangedWhileAViewIsShownStopsItsMotion)
{
    // The shared instance is not handed a folder, so this test writes into the process's own
    // config location and removes both files at the end.
    const std::filesystem::path config =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
    const auto gtk = config / "gtk-3.0/settings.ini", kde = config / "kdeglobals";
    // An override would hide what the files say, so it is cleared first; the assertion then makes
    // sure that no setting already present reduces motion.
    ReduceMotion::shared().setOverride(std::nullopt);
    ASSERT_FALSE(ReduceMotion::shared().isOn());
    QWidget view;
    view.resize(40, 40);
    MotionGate gate(&view);
    int told = 0;
    QObject::connect(&gate, &MotionGate::changed, [&] { ++told; });
    view.show();
    // Motion is allowed only once the window is exposed, which takes a turn of the event loop.
    // Waiting here keeps that first notification out of the counts taken in the steps.
    ASSERT_TRUE(runEventLoopUntil([&] { return gate.allowsMotion(); }));

    struct Step {
        const char* name;
        std::filesystem::path file;
        std::string text;
        bool reduced;
    };
    // Each row flips the result of the one before, so every step must cause a notification. The
    // KDE rows come last because that file decides over the GTK file still lying there: GTK says
    // "0", yet a KDE factor of 1 allows motion again.
    const Step steps[] = {
        {"GTK folder and file made", gtk, gtkSettings("false"), true},
        {"GTK file replaced", gtk, gtkSettings("true"), false},
        {"GTK file replaced again", gtk, gtkSettings("0"), true},
        {"KDE file made, deciding over GTK", kde, kdeGlobals("1"), false},
        {"KDE factor to instant", kde, kdeGlobals("0"), true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const int before = told;
        writeFile(step.file, step.text);
        // The count is taken just before the write, so the wait ends only when the gate has both
        // the new value and a notification sent since then.
        EXPECT_TRUE(runEventLoopUntil([&] { return gate.reduceMotion() == step.reduced && told > before; }));
        EXPECT_EQ(gate.allowsMotion(), !step.reduced);
    }
    // With the KDE file gone, the GTK file's "0" would still reduce motion; only after both are
    // removed does nothing speak for it.
    std::filesystem::remove(kde);
    std::filesystem::remove(gtk);
    EXPECT_TRUE(runEventLoopUntil([&] { return !gate.reduceMotion(); }));
}

const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalSettings = QStringLiteral("org.freedesktop.portal.Settings");

// Stands in for the settings portal: Read answers the value it holds (a variant in a variant, as the portal
// does) or NotFound; SettingChanged is sent when the test says.
class FakePortal : public QDBusVirtualObject {
public:
    explicit FakePortal(QDBusConnection connection) : connection_(std::move(connection)) {}

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Returning false marks the call as not handled, and Qt then answers the caller with an
        // error.
        if (message.interface() != kPortalSettings || message.member() != QLatin1String("Read"))
            return false;
        // Counted before the lookup, so a read that ends in NotFound counts too and a test can
        // wait for it.
        ++reads;
        const auto arguments = message.arguments();
        // A missing argument yields an empty string here, which finds no entry and ends in the
        // NotFound reply.
        const auto value = values.find({arguments.value(0).toString(), arguments.value(1).toString()});
        if (value == values.end()) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        connection.send(
            message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(value->second))))));
        return true;
    }

    // Only the signal is sent; the stored values stay as they were, so a receiver has to take the
    // new value from the signal itself. The value is wrapped in one variant here, against two in
    // the reply to Read.
    void change(const QString& space, const QString& key, const QVariant& value)
    {
        auto signal = QDBusMessage::createSignal(kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"));
        signal << space << key << QVariant::fromValue(QDBusVariant(value));
        connection_.send(signal);
    }

    // What Read answers, by namespace and key; NotFound for anything else.
    std::map<std::pair<QString, QString>, QVariant> values;
    int reads = 0;

private:
    QDBusConnection connection_;
};

// A bus of the test's own with one service on it.
struct ServiceOnPrivateBus {
    // The bus starts here, but nothing is on it until publish is called. That gap lets a test
    // build its fake from the bus address and fill in values before anyone can ask.
    ServiceOnPrivateBus(const QString& dir, const QString& name) : bus(dir), connectionName(name) {}
    ~ServiceOnPrivateBus()
    {
        // The connection is empty if publish was never called, and then there is nothing to take
        // back.
        if (connection) {
            connection->unregisterService(service);
            connection->unregisterObject(path);
            connection.reset();
            // The name must be given up: Qt hands out the existing connection for a name in use,
            // so a loop that reuses one name with a new bus would otherwise talk to the old one.
            // The handle above is dropped first because Qt closes a connection only when no
            // reference to it is left.
            QDBusConnection::disconnectFromBus(connectionName);
        }
    }
    bool publish(QDBusVirtualObject* object, const QString& objectPath, const QString& serviceName)
    {
        // The fake was already built on a connection of this name, and Qt returns that same one
        // here. Its signals therefore come from the connection that owns the service name.
        connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName);
        path = objectPath;
        service = serviceName;
        // The object is registered before the service name is claimed, so whoever sees the name
        // appear finds an object that answers. The chain stops at the first step that fails.
        return connection->isConnected() && connection->registerVirtualObject(path, object) &&
               connection->registerService(service);
    }
    // Declared first and so destroyed last: the bus outlives the connection made to it.
    PrivateBus bus;
    QString connectionName;
    std::optional<QDBusConnection> connection;
    QString path, service;
};

// The portal on a bus of the test's own, saying animations are off, with GTK's file in the folder saying they are on.
struct AnimationsOffPortal {
    // The two sources contradict each other, so reduced motion turning on can only mean that the
    // portal was heard.
    AnimationsOffPortal(const TemporaryDirectory& directory, const QString& name)
        : config(directory.path() / "config"), host(QString::fromStdString(directory.path()), name),
          portal(QDBusConnection::connectToBus(QString::fromStdString(host.bus.address()), name))
    {
        writeFile(config / "gtk-3.0/settings.ini", gtkSettings("true"));
        portal.values[{QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations")}] = false;
    }
    bool publish()
    {
        return host.bus.isRunning() &&
               host.publish(&portal, kPortalPath, QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    // The order of these members matters: the portal is built from the address of the host's bus,
    // so the host has to exist before it.
    std::filesystem::path config;
    ServiceOnPrivateBus host;
    FakePortal portal;
};

TEST(ReduceMotionTest, ThePortalDecidesOverTheFilesAndIsFollowed)
{
    if (!haveDbusDaemon())
        GTEST_SKIP() << "dbus-daemon is missing";
    TemporaryDirectory directory;
    AnimationsOffPortal desktop(directory, QStringLiteral("fake-portal"));
    ASSERT_TRUE(desktop.publish());
    FakePortal& portal = desktop.portal;

    ReduceMotion motion({desktop.host.bus.address(), {QString::fromStdString(desktop.config)}});
    std::vector<bool> told;
    QObject::connect(&motion, &ReduceMotion::changed, [&](bool on) { told.push_back(on); });
    // The files answer until the portal does.
    EXPECT_FALSE(motion.isOn());
    ASSERT_TRUE(runEventLoopUntil([&] { return motion.isOn(); }));
    // One read is enough: later changes arrive as signals, without asking again.
    EXPECT_EQ(portal.reads, 1);

    struct Change {
        const char* name;
        QString space, key;
        QVariant value;
        bool on;
    };
    // After the first row the answer is off, and the four rows that follow expect it to stay off,
    // so their waits end at once without proving anything. Their signals are still handled before
    // the last one, as a bus keeps the order of one sender's messages.
    const Change changes[] = {
        {"animations back on", QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), true,
         false},
        {"another key", QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("cursor-size"), false, false},
        {"another namespace", QStringLiteral("org.gnome.desktop.a11y"), QStringLiteral("enable-animations"), false,
         false},
        {"not a boolean", QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"),
         QStringLiteral("false"), false},
        // Had one of those above been taken, this would tell twice.
        {"animations on as before", QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"),
         true, false},
        {"animations off", QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), false,
         true},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        portal.change(change.space, change.key, change.value);
        EXPECT_TRUE(runEventLoopUntil([&] { return motion.isOn() == change.on; }));
    }
    // The first entry is the portal's own answer, the second the first row, the third the last
    // row. A wrongly taken row in between would have added a pair of entries.
    EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
}

TEST(ReduceMotionTest, APortalWithoutTheSettingLeavesItToTheFiles)
{
    if (!haveDbusDaemon())
        GTEST_SKIP() << "dbus-daemon is missing";
    TemporaryDirectory directory;
    const auto config = directory.path() / "config";
    writeFile(config / "gtk-3.0/settings.ini", gtkSettings("false"));
    ServiceOnPrivateBus host(QString::fromStdString(directory.path()), QStringLiteral("fake-portal-empty"));
    ASSERT_TRUE(host.bus.isRunning());
    FakePortal portal(
        QDBusConnection::connectToBus(QString::fromStdString(host.bus.address()), QStringLiteral("fake-portal-empty")));
    ASSERT_TRUE(host.publish(&portal, kPortalPath, QStringLiteral("org.freedesktop.portal.Desktop")));

    ReduceMotion motion({host.bus.address(), {QString::fromStdString(config)}});
    // The files already give the expected answer, so waiting for that would end too early. Instead
    // the read is awaited and the loop drained, to let the error reply arrive and show that it
    // changes nothing.
    ASSERT_TRUE(runEventLoopUntil([&] { return portal.reads == 1; }));
    drainEventLoop();
    EXPECT_TRUE(motion.isOn());
    // Without any portal on the bus alike.
    TemporaryDirectory other;
    PrivateBus empty(QString::fromStdString(other.path()));
    ASSERT_TRUE(empty.isRunning());
    ReduceMotion alone({empty.address(), {QString::fromStdString(config)}});
    drainEventLoop();
    EXPECT_TRUE(alone.isOn());
}

// Reaching the portal blocks: started after the next paint, nothing is asked before a widget is painted, and the
// files decide until the portal answers.
TEST(ReduceMotionTest, APortalStartedAfterTheNextPaintIsReachedOnlyThen)
{
    if (!haveDbusDaemon())
        GTEST_SKIP() << "dbus-daemon is missing";
    TemporaryDirectory directory;
    AnimationsOffPortal desktop(directory, QStringLiteral("fake-portal-later"));
    ASSERT_TRUE(desktop.publish());
    // Every connection to the bus has a name there from its handshake on.
    const auto connections = [&] {
        return desktop.host.connection->interface()->registeredServiceNames().value().size();
    };
    const auto before = connections();

    // The third member puts off the connection itself, not just the question, which is why the
    // names on the bus are counted.
    ReduceMotion motion(
        {desktop.host.bus.address(), {QString::fromStdString(desktop.config)}, SettingsPortal::Start::afterNextPaint});
    drainEventLoop();
    // An unchanged count after a full drain shows that no connection was opened yet; the answer
    // still comes from the file, which says animations are on.
    EXPECT_EQ(connections(), before);
    EXPECT_FALSE(motion.isOn());
    // This view has no link to the preference object: the paint of any widget sets the portal
    // going.
    QWidget view;
    view.resize(20, 20);
    view.show();
    ASSERT_TRUE(runEventLoopUntil([&] { return motion.isOn(); }));
    EXPECT_EQ(connections(), before + 1);
    EXPECT_EQ(desktop.portal.reads, 1);
}

TEST(IncreasedContrastTest, ThePortalsOwnKeyDecidesOverGnomesAndBothAreFollowed)
{
    if (!haveDbusDaemon())
        GTEST_SKIP() << "dbus-daemon is missing";
    const std::pair<QString, QString> contrast{QStringLiteral("org.freedesktop.appearance"),
                                               QStringLiteral("contrast")};
    const std::pair<QString, QString> gnome{QStringLiteral("org.gnome.desktop.a11y.interface"),
                                            QStringLiteral("high-contrast")};
    // Without a value, the fake answers NotFound for that key, which is not the same as an
    // explicit value of no preference.
    struct Start {
        const char* name;
        std::optional<QVariant> contrast, gnome;
        bool on;
    };
    // The portal's key holds an unsigned number: 1u turns contrast on, and 0u is an answer too, so
    // it beats GNOME's true. The string "1" has the wrong type and counts as no answer, which lets
    // GNOME's true through.
    const Start starts[] = {
        {"neither", std::nullopt, std::nullopt, false},
        {"GNOME's alone", std::nullopt, true, true},
        {"the portal's higher contrast", QVariant::fromValue(1u), false, true},
        {"the portal's no preference over GNOME's", QVariant::fromValue(0u), true, false},
        {"a portal value of another type leaves it to GNOME", QStringLiteral("1"), true, true},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        TemporaryDirectory directory;
        ServiceOnPrivateBus host(QString::fromStdString(directory.path()), QStringLiteral("fake-contrast-portal"));
        ASSERT_TRUE(host.bus.isRunning());
        FakePortal portal(QDBusConnection::connectToBus(QString::fromStdString(host.bus.address()),
                                                        QStringLiteral("fake-contrast-portal")));
        if (start.contrast)
            portal.values[contrast] = *start.contrast;
        if (start.gnome)
            portal.values[gnome] = *start.gnome;
        ASSERT_TRUE(host.publish(&portal, kPortalPath, QStringLiteral("org.freedesktop.portal.Desktop")));
        IncreasedContrast preference({host.bus.address()});
        // Both keys are asked for, one read each, whatever the first one says.
        ASSERT_TRUE(runEventLoopUntil([&] { return portal.reads == 2; }));
        // Served is not yet received: the replies may still be on their way back under load.
        EXPECT_TRUE(runEventLoopUntil([&] { return preference.isOn() == start.on; }));
        // Where the expected answer is off, the wait above ends at once, so the loop is drained
        // and the answer checked again to catch a late reply that flips it.
        drainEventLoop();
        EXPECT_EQ(preference.isOn(), start.on);
    }

    // Followed live: GNOME's switch while the portal has no key of its own, then the portal's key.
    TemporaryDirectory directory;
    ServiceOnPrivateBus host(QString::fromStdString(directory.path()), QStringLiteral("fake-contrast-live"));
    ASSERT_TRUE(host.bus.isRunning());
    FakePortal portal(QDBusConnection::connectToBus(QString::fromStdString(host.bus.address()),
                                                    QStringLiteral("fake-contrast-live")));
    // Only GNOME's key has a value at the start; the portal's own key is first heard of through a
    // signal.
    portal.values[gnome] = false;
    ASSERT_TRUE(host.publish(&portal, kPortalPath, QStringLiteral("org.freedesktop.portal.Desktop")));
    IncreasedContrast preference({host.bus.address()});
    std::vector<bool> told;
    QObject::connect(&preference, &IncreasedContrast::changed, [&](bool on) { told.push_back(on); });
    ASSERT_TRUE(runEventLoopUntil([&] { return portal.reads == 2; }));
    struct Change {
        const char* name;
        std::pair<QString, QString> key;
        QVariant value;
        bool on;
    };
    // Once the portal's key has been heard, it keeps deciding: after its 0u, GNOME's true no
    // longer counts, and only 1u turns contrast on again.
    const Change changes[] = {
        {"GNOME's on", gnome, true, true},
        {"another key",
         {QStringLiteral("org.gnome.desktop.a11y.interface"), QStringLiteral("show-status-shapes")},
         false,
         true},
        {"the portal's no preference", contrast, QVariant::fromValue(0u), false},
        {"GNOME's on again, the portal's key deciding", gnome, true, false},
        {"the portal's higher contrast", contrast, QVariant::fromValue(1u), true},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        portal.change(change.key.first, change.key.second, change.value);
        EXPECT_TRUE(runEventLoopUntil([&] { return preference.isOn() == change.on; }));
        drainEventLoop();
        EXPECT_EQ(preference.isOn(), change.on);
    }
    // Five signals give three notifications: on with GNOME's switch, off with the portal's 0u, on
    // with its 1u. The unrelated key and GNOME's repeated switch tell nothing.
    EXPECT_EQ(told, (std::vector<bool>{true, false, true}));

    // Without a portal it stays off; an override wins either way.
    IncreasedContrast alone({std::string()});
    EXPECT_FALSE(alone.isOn());
    alone.setOverride(true);
    EXPECT_TRUE(alone.isOn());
    alone.setOverride(std::nullopt);
    EXPECT_FALSE(alone.isOn());
}

// Stands in for power-profiles-daemon under one of its names: Properties.Get answers ActiveProfile, and a change
// is told with PropertiesChanged.
class FakePowerProfiles : public QDBusVirtualObject {
public:
    // The interface is both what Get must ask for and what the change signal names as its subject;
    // the path is where that signal is sent from.
    FakePowerProfiles(QDBusConnection connection, QString interface, QString path)
        : connection_(std::move(connection)), interface_(std::move(interface)), path_(std::move(path))
    {
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties") ||
            message.member() != QLatin1String("Get"))
            return false;
        const auto arguments = message.arguments();
        // A question for the wrong interface or property gets an error, so a monitor that mixes up
        // the two service names does not receive a profile.
        if (arguments.value(0).toString() != interface_ || arguments.value(1).toString() != "ActiveProfile") {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                     QStringLiteral("No such property")));
            return true;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(profile))));
        return true;
    }

    // The stored profile changes before the signal goes out, so a receiver that reacts by asking
    // again gets the new value.
    void setProfile(const QString& now)
    {
        profile = now;
        auto signal = QDBusMessage::createSignal(path_, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                 QStringLiteral("PropertiesChanged"));
        // The standard signal carries the interface, the changed values and a list of properties
        // that are invalid without a new value; that list is empty because the value is sent
        // along.
        signal << interface_ << QVariantMap{{QStringLiteral("ActiveProfile"), now}} << QStringList();
        connection_.send(signal);
    }

    QString profile = QStringLiteral("balanced");

private:
    QDBusConnection connection_;
    QString interface_, path_;
};

TEST(MotionGatePowerTest, APowerProfileChangeIsSeenWhileTheViewIsShown)
{
    if (!haveDbusDaemon())
        GTEST_SKIP() << "dbus-daemon is missing";
    struct Name {
        const char* service;
        const char* path;
    };
    const Name names[] = {
        {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
        {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name.service);
        TemporaryDirectory directory;
        // The connection name contains the service name, so each round opens a connection of its
        // own.
        const auto connectionName = QStringLiteral("fake-ppd-") + QString::fromLatin1(name.service);
        ServiceOnPrivateBus host(QString::fromStdString(directory.path()), connectionName);
        ASSERT_TRUE(host.bus.isRunning());
        FakePowerProfiles daemon(
            QDBusConnection::connectToBus(QString::fromStdString(host.bus.address()), connectionName),
            QString::fromLatin1(name.service), QString::fromLatin1(name.path));
        ASSERT_TRUE(host.publish(&daemon, QString::fromLatin1(name.path), QString::fromLatin1(name.service)));

        PowerProfileMonitor monitor(host.bus.address());
        // The gate is tested only after the monitor holds the first profile, so that "balanced" is
        // not mistaken for a change later.
        ASSERT_TRUE(runEventLoopUntil([&] { return monitor.activeProfile() == std::string("balanced"); }));
        PowerProfileMonitor::setSystem(&monitor);
        LowPowerMode::setSystem(nullptr);
        QWidget view;
        view.resize(40, 40);
        MotionGate gate(&view);
        int told = 0;
        QObject::connect(&gate, &MotionGate::changed, [&] { ++told; });
        view.show();
        // The gate starts to follow the monitor only after the view's first paint, so the loop has
        // to run before the profile changes.
        drainEventLoop();
        EXPECT_FALSE(gate.lowPowerMode());

        int before = told;
        daemon.setProfile(QStringLiteral("power-saver"));
        EXPECT_TRUE(runEventLoopUntil([&] { return gate.lowPowerMode() && told > before; }));
        daemon.setProfile(QStringLiteral("performance"));
        EXPECT_TRUE(runEventLoopUntil([&] { return !gate.lowPowerMode(); }));

        // A hidden view is not told; it reads the profile again when it appears.
        view.hide();
        daemon.setProfile(QStringLiteral("power-saver"));
        // The wait is on the monitor, not on the gate: it proves that the new profile has arrived,
        // so the silence of the gate afterwards means something.
        ASSERT_TRUE(runEventLoopUntil([&] { return monitor.activeProfile() == std::string("power-saver"); }));
        before = told;
        drainEventLoop();
        EXPECT_EQ(told, before);
        view.show();
        // Checked without running the loop, because the value must be right as soon as the view is
        // shown.
        EXPECT_TRUE(gate.lowPowerMode());

        // The monitor lives only for this round, so it is withdrawn before it goes out of scope.
        PowerProfileMonitor::setSystem(nullptr);
    }
}

// The monitor's connection to the system bus blocks, so a view follows it only from its first paint after it
// appears (after the frame that paint belongs to), never while its window is shown for the first frame.
TEST(MotionGatePowerTest, TheProfileIsFollowedFromTheViewsFirstPaintOn)
{
    // The check for connected listeners is protected in QObject, so a derived type is needed to
    // ask it from outside.
    struct ListenedMonitor : PowerProfileMonitor {
        using PowerProfileMonitor::PowerProfileMonitor;
        bool listened() const
        {
            return isSignalConnected(QMetaMethod::fromSignal(&PowerProfileMonitor::activeProfileChanged));
        }
    };
    TemporaryDirectory directory;
    // Nobody listens at that address: the monitor stays unconnected and only its listeners are looked at.
    ListenedMonitor monitor("unix:path=" + (directory.path() / "no-bus").string());
    PowerProfileMonitor::setSystem(&monitor);
    QWidget window;
    window.resize(60, 60);
    auto* view = new QWidget(&window);
    view->resize(20, 20);
    MotionGate gate(view);
    window.show();
    // The gate already counts the view as visible, yet does not listen: being shown is not enough
    // without a paint.
    EXPECT_TRUE(gate.isVisible());
    EXPECT_FALSE(monitor.listened());
    ASSERT_TRUE(runEventLoopUntil([&] { return window.windowHandle()->isExposed(); }));
    EXPECT_TRUE(runEventLoopUntil([&] { return monitor.listened(); }));

    view->hide();
    // Listening stops within the hide itself, before the event loop runs again.
    EXPECT_FALSE(monitor.listened());
    // Painted, then hidden before the paint's turn is over: it does not start following.
    view->show();
    // A repaint paints at once instead of queueing, so the first paint has happened while the step
    // that starts the following is still waiting; the hide has to cancel that step.
    view->repaint();
    view->hide();
    drainEventLoop();
    EXPECT_FALSE(monitor.listened());
    // Having been painted earlier does not count: each time the view appears, it waits for a new
    // paint.
    view->show();
    EXPECT_FALSE(monitor.listened());
    EXPECT_TRUE(runEventLoopUntil([&] { return monitor.listened(); }));
    PowerProfileMonitor::setSystem(nullptr);
}

// Exposure is a separate input from being shown: until the window is exposed nothing ticks, and the exposure
// itself is told.
TEST(MotionGateExposureTest, NothingTicksBeforeTheWindowIsExposed)
{
    // The override takes the desktop's settings out of play, so exposure alone decides whether
    // anything moves.
    ReduceMotion::shared().setOverride(false);
    QWidget window;
    window.resize(60, 60);
    auto* view = new QWidget(&window);
    MotionGate gate(view);
    auto* spinner = new ProgressIndicator(14, &window);
    int told = 0;
    QObject::connect(&gate, &MotionGate::changed, [&] { ++told; });
    window.show();
    ASSERT_TRUE(window.windowHandle());
    // The platform tells the exposure through its event queue, after the show.
    ASSERT_FALSE(window.windowHandle()->isExposed());
    EXPECT_TRUE(gate.isVisible());
    EXPECT_FALSE(gate.allowsMotion());
    EXPECT_FALSE(spinner->isAnimating());
    // Counted after the show, so the rise checked below comes from the exposure and not from the
    // view becoming visible.
    const int beforeExposure = told;
    ASSERT_TRUE(runEventLoopUntil([&] { return window.windowHandle()->isExposed(); }));
    drainEventLoop();
    EXPECT_TRUE(gate.allowsMotion());
    EXPECT_GT(told, beforeExposure);
    EXPECT_TRUE(spinner->isAnimating());

    // A minimized window has not been hidden, yet both the gate and the spinner must stop.
    window.setWindowState(Qt::WindowMinimized);
    drainEventLoop();
    EXPECT_FALSE(gate.allowsMotion());
    EXPECT_FALSE(spinner->isAnimating());
    // The window leaves the minimized state before it is hidden, so the last check is about hiding
    // and not about being minimized.
    window.setWindowState(Qt::WindowNoState);
    window.hide();
    drainEventLoop();
    EXPECT_FALSE(spinner->isAnimating());
    ReduceMotion::shared().setOverride(std::nullopt);
}

} // namespace
