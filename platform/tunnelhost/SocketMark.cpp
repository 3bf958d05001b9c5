#include "platform/tunnelhost/SocketMark.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace korvel::platform {

namespace {

// The mark plus one, so zero means "none".
std::atomic<std::uint64_t> processMark{0};

} // namespace

int applySocketMark(int fd, std::uint32_t mark)
{
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
}

void markNewInternetSockets(std::optional<std::uint32_t> mark)
{
    processMark.store(mark ? std::uint64_t{*mark} + 1 : 0);
}

std::optional<std::uint32_t> newInternetSocketMark()
{
    const std::uint64_t stored = processMark.load();
    if (stored == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(stored - 1);
}

} // namespace korvel::platform

// Takes the place of the C library's socket() for every library of the process (they reach it through the
// dynamic linker, which finds the executable's definition first); our own module is pulled into an executable
// only together with the code that sets the mark.
extern "C" int socket(int domain, int type, int protocol)
{
    const long fd = ::syscall(SYS_socket, domain, type, protocol);
    if (fd < 0)
        return -1;
    const auto mark = korvel::platform::newInternetSocketMark();
    if (mark && (domain == AF_INET || domain == AF_INET6)) {
        const int error = korvel::platform::applySocketMark(static_cast<int>(fd), *mark);
        if (error != 0) {
            ::close(static_cast<int>(fd));
            errno = error;
            return -1;
        }
    }
    return static_cast<int>(fd);
}
