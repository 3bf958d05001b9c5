/*
 * Sets a socket's routing mark and turns setsockopt's result into an errno value.
 */
#include "platform/vpn/SocketMark.h"

#include <sys/socket.h>

#include <cerrno>

namespace korvel::platform {

int applySocketMark(int fd, std::uint32_t mark)
{
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
}

} // namespace korvel::platform
