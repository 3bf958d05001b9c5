#include "app/shell/SingleInstance.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel {
namespace {

QString uniqueName()
{
    // Short: a socket's whole path must fit in 108 bytes.
    return QStringLiteral("kv-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

QString qpath(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// A private folder of this test's own, as a runtime folder is.
class Folder {
public:
    QString path() const { return qpath(directory_.path()); }
    QString file(const QString& name) const { return QDir(path()).filePath(name); }

private:
    testing::TemporaryDirectory directory_{"korvel-instance"};
};

TEST(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirst)
{
    const QString name = uniqueName();
    Folder folder;
    SingleInstance first(name, folder.path());
    ASSERT_TRUE(first.listen());
    std::vector<QStringList> received;
    QObject::connect(&first, &SingleInstance::argumentsReceived,
                     [&](const QStringList& arguments) { received.push_back(arguments); });

    SingleInstance second(name, folder.path());
    // Another instance is already listening there.
    EXPECT_FALSE(second.listen());
    const QStringList handed{QStringLiteral("https://korvelvpn.com/r/ABCD1234"), QStringLiteral("--tab=settings")};
    ASSERT_TRUE(second.handOver(handed));
    ASSERT_TRUE(second.handOver({}));
    for (int i = 0; i < 200 && received.size() < 2; ++i)
        test::drain();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], handed);
    EXPECT_TRUE(received[1].isEmpty());
}

TEST(SingleInstanceTest, WithNobodyListeningTheLaunchGoesOnAndTakesTheName)
{
    const QString name = uniqueName();
    Folder folder;
    SingleInstance alone(name, folder.path());
    EXPECT_FALSE(alone.handOver({QStringLiteral("--tab=support")}, 200));
    EXPECT_TRUE(alone.listen());
    EXPECT_TRUE(QFileInfo(folder.file(name)).exists()) << "the socket lives in the private folder";
    EXPECT_TRUE(QFileInfo(folder.file(name + QStringLiteral(".lock"))).exists());
}

TEST(SingleInstanceTest, OnlyAListOfTextsIsAHandOver)
{
    const QStringList arguments{QStringLiteral("a"), QStringLiteral("ü b")};
    EXPECT_EQ(SingleInstance::decode(SingleInstance::encode(arguments)), arguments);
    for (const char* message : {"", "{}", "[1]", "[\"a\", null]", "not json", "\"text\""})
        EXPECT_FALSE(SingleInstance::decode(QByteArray(message))) << message;
    const QByteArray huge = "[\"" + QByteArray(SingleInstance::maximumMessageBytes, 'x') + "\"]";
    EXPECT_FALSE(SingleInstance::decode(huge));
}

TEST(SingleInstanceTest, AnOversizedOrMalformedHandOverIsDropped)
{
    const QString name = uniqueName();
    Folder folder;
    SingleInstance first(name, folder.path());
    ASSERT_TRUE(first.listen());
    int received = 0;
    QObject::connect(&first, &SingleInstance::argumentsReceived, [&](const QStringList&) { ++received; });
    for (const QByteArray& payload : {QByteArray("[1,2]"), QByteArray(SingleInstance::maximumMessageBytes + 10, '[')}) {
        QLocalSocket socket;
        socket.connectToServer(folder.file(name));
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(payload);
        socket.waitForBytesWritten(2000);
        socket.disconnectFromServer();
        for (int i = 0; i < 50; ++i)
            test::drain();
    }
    EXPECT_EQ(received, 0);
}

// Where the socket may live: only in a real folder of this user's that nobody else can enter.
TEST(SingleInstanceTest, TheRuntimeFolderIsPrivateToTheUserOrNotUsed)
{
    Folder runtime;
    Folder temporary;
    Folder state;
    const uid_t me = ::getuid();
    const QString fallback = state.file(QStringLiteral("korvelvpn/runtime"));
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("TMPDIR"), temporary.path());
    environment.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    EXPECT_EQ(SingleInstance::runtimeFolder(environment, me), runtime.path());

    // A runtime folder open to others is passed over for a private folder made in the user's own state folder,
    // never in the temporary folder, where any user could have made its name first.
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0755);
    EXPECT_EQ(SingleInstance::runtimeFolder(environment, me), fallback);
    EXPECT_EQ(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(fallback).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    EXPECT_EQ(SingleInstance::runtimeFolder(environment, me), fallback);

    // Folders of another user (here: seen by a user who owns none of them) are never used.
    EXPECT_FALSE(SingleInstance::runtimeFolder(environment, me + 1));
    // Nor a fallback somebody opened to others, nor a link put in its place.
    ::chmod(QFile::encodeName(fallback).constData(), 0777);
    EXPECT_FALSE(SingleInstance::runtimeFolder(environment, me));
    ASSERT_TRUE(QDir().rmdir(fallback));
    ASSERT_TRUE(QFile::link(runtime.path(), fallback));
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    EXPECT_FALSE(SingleInstance::runtimeFolder(environment, me));
    ASSERT_TRUE(QFile::remove(fallback));
    // Nor a fallback in a state folder that is not the user's own.
    ::chmod(QFile::encodeName(state.file(QStringLiteral("korvelvpn"))).constData(), 0755);
    EXPECT_EQ(SingleInstance::runtimeFolder(environment, me), fallback) << "the user's own loose folder is tightened";
    EXPECT_FALSE(SingleInstance::runtimeFolder(environment, me + 1));
    environment.remove(QStringLiteral("XDG_STATE_HOME"));
    environment.remove(QStringLiteral("HOME"));
    int error = 0;
    EXPECT_FALSE(SingleInstance::runtimeFolder(environment, me, &error)) << "no home, no fallback";
    EXPECT_NE(error, 0);

    // Without a usable folder nothing is listened on, handed over or started.
    SingleInstance nowhere(uniqueName(), std::nullopt);
    EXPECT_FALSE(nowhere.listen());
    EXPECT_FALSE(nowhere.handOver({QStringLiteral("a")}, 100));
    EXPECT_EQ(nowhere.claim({}, std::chrono::milliseconds(100)), SingleInstance::Claim::refused);
    SingleInstance opened(uniqueName(), temporary.path());
    ::chmod(QFile::encodeName(temporary.path()).constData(), 0755);
    EXPECT_EQ(opened.claim({}, std::chrono::milliseconds(100)), SingleInstance::Claim::refused);
    ::chmod(QFile::encodeName(temporary.path()).constData(), 0700);
}

// A name squatted by something that is not this user's socket or lock is neither listened beside nor handed
// arguments.
TEST(SingleInstanceTest, ASquattedSocketOrLockIsNotUsed)
{
    Folder folder;
    Folder elsewhere;
    const QString name = uniqueName();
    // Somebody's listener reached through a link at the socket's name.
    QLocalServer squatter;
    ASSERT_TRUE(squatter.listen(elsewhere.file(QStringLiteral("s"))));
    ASSERT_TRUE(QFile::link(elsewhere.file(QStringLiteral("s")), folder.file(name)));
    SingleInstance launch(name, folder.path());
    EXPECT_FALSE(launch.handOver({QStringLiteral("https://korvelvpn.com/r/ABCD1234")}, 500));
    EXPECT_FALSE(launch.listen());
    EXPECT_FALSE(squatter.hasPendingConnections());
    EXPECT_TRUE(QFileInfo(folder.file(name)).isSymLink()) << "nothing else's is removed";

    // A lock that is a link elsewhere.
    const QString other = uniqueName();
    ASSERT_TRUE(QFile::link(elsewhere.file(QStringLiteral("lock")), folder.file(other + QStringLiteral(".lock"))));
    SingleInstance locked(other, folder.path());
    EXPECT_FALSE(locked.listen());
    EXPECT_FALSE(QFileInfo::exists(elsewhere.file(QStringLiteral("lock"))));
}

// A launch whose lock is held by another that has not listened yet waits for it only so long, then gives up.
TEST(SingleInstanceTest, AHeldLockWithNoListenerRefusesTheLaunch)
{
    Folder folder;
    const QString name = uniqueName();
    QLockFile held(folder.file(name + QStringLiteral(".lock")));
    ASSERT_TRUE(held.tryLock(0));
    SingleInstance launch(name, folder.path());
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(launch.claim({}, std::chrono::milliseconds(300)), SingleInstance::Claim::refused);
    EXPECT_GE(waited.elapsed(), 300);
    held.unlock();
    EXPECT_EQ(launch.claim({}, std::chrono::milliseconds(300)), SingleInstance::Claim::primary);
}

// Two sessions of one user over one home, each with its own runtime folder (one with XDG_RUNTIME_DIR, one
// without): the second hands over to the first through the socket the first noted in the home's state folder,
// and without that note it finds the home's lock held and does not start beside it.
TEST(SingleInstanceTest, TwoSessionsOverOneHomeMakeOneInstance)
{
    const QString name = uniqueName();
    Folder desktopRuntime;
    Folder shellRuntime;
    Folder home;
    SingleInstance desktop(name, desktopRuntime.path(), home.path());
    ASSERT_EQ(desktop.claim({}, std::chrono::milliseconds(100)), SingleInstance::Claim::primary);
    std::vector<QStringList> received;
    QObject::connect(&desktop, &SingleInstance::argumentsReceived,
                     [&](const QStringList& arguments) { received.push_back(arguments); });

    SingleInstance shell(name, shellRuntime.path(), home.path());
    const QStringList handed{QStringLiteral("--tab=settings")};
    EXPECT_EQ(shell.claim(handed, std::chrono::milliseconds(100)), SingleInstance::Claim::handedOver);
    for (int i = 0; i < 200 && received.empty(); ++i)
        test::drain();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], handed);

    ASSERT_TRUE(QFile::remove(home.file(QStringLiteral("instance.socket"))));
    SingleInstance unreachable(name, shellRuntime.path(), home.path());
    EXPECT_EQ(unreachable.claim({}, std::chrono::milliseconds(200)), SingleInstance::Claim::refused);
    EXPECT_EQ(unreachable.refusal(), SingleInstance::Refusal::anotherInstance);
    EXPECT_FALSE(QFileInfo::exists(shellRuntime.file(name))) << "nothing listens beside the first";
}

// The home's state folder is the user's own: made private when missing, tightened when loose, never another
// user's.
TEST(SingleInstanceTest, TheStateFolderIsTheUsersOwn)
{
    Folder state;
    const uid_t me = ::getuid();
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("XDG_STATE_HOME"), state.file(QStringLiteral("nested")));
    const QString folder = state.file(QStringLiteral("nested/korvelvpn"));
    EXPECT_EQ(SingleInstance::stateFolder(environment, me), folder);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    EXPECT_EQ(SingleInstance::stateFolder(environment, me), folder);
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(SingleInstance::stateFolder(environment, me + 1));

    environment.remove(QStringLiteral("XDG_STATE_HOME"));
    environment.insert(QStringLiteral("HOME"), state.path());
    EXPECT_EQ(SingleInstance::stateFolder(environment, me), state.file(QStringLiteral(".local/state/korvelvpn")));
    environment.remove(QStringLiteral("HOME"));
    int error = 0;
    EXPECT_FALSE(SingleInstance::stateFolder(environment, me, &error));
    EXPECT_NE(error, 0);
}

// A runtime folder with no room left names its real error, not another instance: checked in a process of its own
// whose private mount of a tiny, filled tmpfs is the folder.
TEST(SingleInstanceTest, AFullFolderIsReportedAsFull)
{
    Folder folder;
    const QString name = uniqueName();
    const QByteArray path = QFile::encodeName(folder.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", path.constData(), "tmpfs", 0, "size=16k,mode=0700") != 0)
            ::_exit(77);
        const int fill = ::open((path + "/fill").constData(), O_WRONLY | O_CREAT, 0600);
        char block[4096] = {};
        while (::write(fill, block, sizeof block) > 0) {
        }
        ::close(fill);
        SingleInstance full(name, folder.path());
        const auto claim = full.claim({}, std::chrono::milliseconds(100));
        if (claim != SingleInstance::Claim::refused)
            ::_exit(1);
        if (full.refusal() != SingleInstance::Refusal::folderUnusable)
            ::_exit(2);
        if (full.refusalError() != ENOSPC)
            ::_exit(3);
        ::_exit(full.refusalFolder() == folder.path() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace for the full folder";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused, 2: not the folder's fault, 3: not ENOSPC, 4: other folder";
}

constexpr const char* launchFolderVariable = "KORVEL_TEST_LAUNCH_FOLDER";

// One launch, as the application's start makes it, run by the test below in a process of its own. A launch that
// becomes the instance stays a while to take the others' hand-overs and writes down what it received.
TEST(SingleInstanceTest, DISABLED_OneLaunch)
{
    const QString folder = qEnvironmentVariable(launchFolderVariable);
    ASSERT_FALSE(folder.isEmpty());
    const QString me = QString::number(QCoreApplication::applicationPid());
    SingleInstance instance(QStringLiteral("kv-race"), folder);
    QStringList received;
    QObject::connect(&instance, &SingleInstance::argumentsReceived,
                     [&](const QStringList& arguments) { received += arguments; });
    const auto claim = instance.claim({me});
    QString outcome = claim == SingleInstance::Claim::primary      ? QStringLiteral("primary")
                      : claim == SingleInstance::Claim::handedOver ? QStringLiteral("handed-over")
                                                                   : QStringLiteral("refused");
    if (claim == SingleInstance::Claim::primary) {
        QElapsedTimer stay;
        stay.start();
        while (stay.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QFile record(QDir(folder).filePath(QStringLiteral("outcome-") + me));
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write((outcome + QLatin1Char('\n') + received.join(QLatin1Char(' '))).toUtf8());
}

// Launches started at the same moment end with exactly one instance, which received every other's arguments.
TEST(SingleInstanceTest, LaunchesStartedTogetherLeaveOneInstance)
{
    Folder folder;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(launchFolderVariable), folder.path());
    std::vector<std::unique_ptr<QProcess>> launches;
    for (int i = 0; i < 3; ++i) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->setProgram(QCoreApplication::applicationFilePath());
        process->setArguments({QStringLiteral("--gtest_also_run_disabled_tests"),
                               QStringLiteral("--gtest_filter=SingleInstanceTest.DISABLED_OneLaunch")});
        launches.push_back(std::move(process));
    }
    for (auto& process : launches)
        process->start();
    QStringList pids;
    for (auto& process : launches) {
        ASSERT_TRUE(process->waitForFinished(60000));
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardOutput().toStdString();
        pids << QString::number(process->processId());
    }
    int primaries = 0;
    QStringList handed;
    QStringList received;
    for (const QString& entry : QDir(folder.path()).entryList({QStringLiteral("outcome-*")}, QDir::Files)) {
        QFile record(folder.file(entry));
        ASSERT_TRUE(record.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 2);
        if (lines[0] == QStringLiteral("primary")) {
            ++primaries;
            received = lines[1].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        } else {
            EXPECT_EQ(lines[0], QStringLiteral("handed-over"));
            handed << entry.mid(QStringLiteral("outcome-").size());
        }
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(handed.size(), 2);
    received.sort();
    handed.sort();
    EXPECT_EQ(received, handed);
}

} // namespace
} // namespace korvel
