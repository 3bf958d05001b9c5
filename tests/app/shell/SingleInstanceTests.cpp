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

#include <sys/stat.h>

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
    const uid_t me = ::getuid();
    const QString fallback = temporary.file(QStringLiteral("korvelvpn-runtime-%1").arg(me));
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("TMPDIR"), temporary.path());
    EXPECT_EQ(SingleInstance::runtimeFolder(environment, me), runtime.path());

    // A runtime folder open to others is passed over for a private folder made in the temporary folder.
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0755);
    EXPECT_EQ(SingleInstance::runtimeFolder(environment, me), fallback);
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
