#include "platform/tunnelhost/ResolvConfDNS.h"

#include "platform/network/LinuxRouting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace korvel::platform {
namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void fsyncDirectory(const std::filesystem::path& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

bool pathExists(const std::filesystem::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// What a write must survive: a loss of power (the original's backup, the original put back) or only the host's
// end (the tunnel's own file, which every recovery replaces by the backup or removes).
enum class Durability { power, process };

bool writeAllAndSync(int fd, const std::string& text, Durability durability)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return durability == Durability::process || ::fsync(fd) == 0;
}

std::string readAll(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("read resolver file");
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            fail("read resolver file");
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 1024 * 1024) {
            ::close(fd);
            errno = EFBIG;
            fail("read resolver file");
        }
    }
    ::close(fd);
    return text;
}

// Writes the file in place: for a file that cannot be replaced (a bind mount, as in containers).
void writeInPlace(const std::filesystem::path& path, const std::string& text, Durability durability)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        fail("write resolver file");
    const bool ok = writeAllAndSync(fd, text, durability);
    ::close(fd);
    if (!ok)
        fail("write resolver file");
}

// Writes a new file next to the target and renames it over the target (replacing a symlink, not its target).
void writeReplacing(const std::filesystem::path& path, const std::string& text, Durability durability)
{
    auto temp = path;
    temp += ".korvelvpn-new";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        fail("create resolver file");
    ::fchmod(fd, 0644);
    if (!writeAllAndSync(fd, text, durability)) {
        ::close(fd);
        ::unlink(temp.c_str());
        fail("write resolver file");
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        if (code != EBUSY && code != EXDEV) {
            errno = code;
            fail("replace resolver file");
        }
        writeInPlace(path, text, durability);
    }
    if (durability == Durability::power)
        fsyncDirectory(path.parent_path());
}

} // namespace

ResolvConfDNS::ResolvConfDNS(std::filesystem::path path) : path_(std::move(path)) {}

std::filesystem::path ResolvConfDNS::backupPath() const
{
    auto backup = path_;
    backup += ".korvelvpn-backup";
    return backup;
}

std::filesystem::path ResolvConfDNS::absentMarkerPath() const
{
    auto marker = path_;
    marker += ".korvelvpn-absent";
    return marker;
}

std::string ResolvConfDNS::render(const DNSSettings& settings)
{
    std::string text = "# Written by korvelvpn-tunnel while the tunnel runs; the previous file comes back when it "
                       "stops.\n";
    int count = 0;
    for (const auto& server : settings.servers) {
        const auto address = IPAddress::parse(server);
        if (!address)
            throw std::invalid_argument("DNS server is not an IP address");
        text += "nameserver " + address->toString() + "\n";
        ++count;
    }
    if (count == 0)
        throw std::invalid_argument("no DNS server");
    // Without a search list no query is completed with a local domain.
    text += "options edns0\n";
    return text;
}

void ResolvConfDNS::recoverLeftovers()
{
    restore();
}

void ResolvConfDNS::apply(const DNSSettings& settings, int)
{
    const auto text = render(settings);
    // A backup already in place belongs to this run (a second apply) or was recovered at start.
    if (!pathExists(backupPath()) && !pathExists(absentMarkerPath())) {
        if (pathExists(path_)) {
            // A second name for the original inode (file or symlink) keeps it exactly as it was; a file on
            // another mount is copied instead.
            if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, backupPath().c_str(), 0) != 0) {
                if (errno != EXDEV && errno != EPERM)
                    fail("back up resolver file");
                writeReplacing(backupPath(), readAll(path_), Durability::power);
            }
        } else {
            const int fd = ::open(absentMarkerPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                fail("mark absent resolver file");
            ::close(fd);
        }
        fsyncDirectory(path_.parent_path());
    }
    // Written without waiting for the disk: after a loss of power the start of the next host puts the backup
    // back (or removes the file the marker says was absent), so what the disk holds of this file never counts.
    writeReplacing(path_, text, Durability::process);
}

void ResolvConfDNS::revert()
{
    restore();
}

void ResolvConfDNS::restore()
{
    if (pathExists(backupPath())) {
        if (::rename(backupPath().c_str(), path_.c_str()) != 0) {
            if (errno != EBUSY && errno != EXDEV)
                fail("restore resolver file");
            writeInPlace(path_, readAll(backupPath()), Durability::power);
            ::unlink(backupPath().c_str());
        }
        fsyncDirectory(path_.parent_path());
    } else if (pathExists(absentMarkerPath())) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            fail("remove resolver file");
        ::unlink(absentMarkerPath().c_str());
        fsyncDirectory(path_.parent_path());
    }
}

} // namespace korvel::platform
