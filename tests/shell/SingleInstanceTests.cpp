#include "app/shell/SingleInstance.h"
#include "tests/shell/ShellTestSupport.h"

#include <QLocalSocket>
#include <QUuid>

#include <gtest/gtest.h>

namespace korvel {
namespace {

QString uniqueName()
{
    return QStringLiteral("korvelvpn-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

TEST(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirst)
{
    const QString name = uniqueName();
    SingleInstance first(name);
    ASSERT_TRUE(first.listen());
    std::vector<QStringList> received;
    QObject::connect(&first, &SingleInstance::argumentsReceived,
                     [&](const QStringList& arguments) { received.push_back(arguments); });

    SingleInstance second(name);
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
    SingleInstance alone(name);
    EXPECT_FALSE(alone.handOver({QStringLiteral("--tab=support")}, 200));
    EXPECT_TRUE(alone.listen());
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
    SingleInstance first(name);
    ASSERT_TRUE(first.listen());
    int received = 0;
    QObject::connect(&first, &SingleInstance::argumentsReceived, [&](const QStringList&) { ++received; });
    for (const QByteArray& payload : {QByteArray("[1,2]"), QByteArray(SingleInstance::maximumMessageBytes + 10, '[')}) {
        QLocalSocket socket;
        socket.connectToServer(name);
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(payload);
        socket.waitForBytesWritten(2000);
        socket.disconnectFromServer();
        for (int i = 0; i < 50; ++i)
            test::drain();
    }
    EXPECT_EQ(received, 0);
}

} // namespace
} // namespace korvel
