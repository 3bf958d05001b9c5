/*
 * Reads SO_MARK back from freshly opened sockets to show which ones take the process-wide mark:
 * IPv4, IPv6 and Qt's own do, Unix sockets do not. The test goes from unmarked to marked and back,
 * so it also shows that clearing affects later sockets.
 */
#include "platform/tunnelhost/SocketMark.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvel::platform;

namespace {

std::uint32_t markOf(int fd)
{
    std::uint32_t mark = 0;
    socklen_t length = sizeof mark;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length), 0);
    return mark;
}

std::uint32_t markOfNewSocket(int domain, int type)
{
    const int fd = ::socket(domain, type, 0);
    EXPECT_GE(fd, 0);
    const std::uint32_t mark = markOf(fd);
    ::close(fd);
    return mark;
}

// The mark is process-wide state, so it is cleared even when a failed assertion returns early;
// otherwise later tests would inherit it.
struct ProcessMarkReset {
    ~ProcessMarkReset() { markNewInternetSockets(std::nullopt); }
};

} // namespace

// The HTTP stack opens its own sockets; the process-wide mark reaches them as well as ours.
TEST(SocketMarkNamespaceTest, NewInternetSocketsCarryTheProcessMark)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    const ProcessMarkReset reset;
    EXPECT_EQ(markOfNewSocket(AF_INET, SOCK_STREAM), 0u);

    markNewInternetSockets(kTunnelHostSocketMark);
    EXPECT_EQ(newInternetSocketMark(), kTunnelHostSocketMark);
    EXPECT_EQ(markOfNewSocket(AF_INET, SOCK_STREAM), kTunnelHostSocketMark);
    EXPECT_EQ(markOfNewSocket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC), kTunnelHostSocketMark);
    EXPECT_EQ(markOfNewSocket(AF_UNIX, SOCK_STREAM), 0u);

    QUdpSocket qtSocket;
    // Binding makes Qt create the descriptor; before that there is no socket whose mark could be
    // read.
    ASSERT_TRUE(qtSocket.bind(QHostAddress::AnyIPv4, 0));
    EXPECT_EQ(markOf(static_cast<int>(qtSocket.socketDescriptor())), kTunnelHostSocketMark);

    markNewInternetSockets(std::nullopt);
    EXPECT_EQ(markOfNewSocket(AF_INET, SOCK_STREAM), 0u);
}
