/*
 * Vets a folder for the control socket and then narrows who may pass it. The check resolves the
 * path and walks from the root down, throwing at the first component that fails on type, owner or
 * mode. The restriction opens one folder, gives it to root, shuts it, and writes an access list
 * assembled byte by byte in the kernel's layout. The two share no state, and the restriction does
 * not repeat the check.
 */
#include "platform/tunnelhost/ControlFolderAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace korvel::platform {
namespace {

// The kernel's POSIX access list as an extended attribute (linux/posix_acl_xattr.h): a version, then entries
// sorted by tag and id, little-endian.
constexpr std::uint32_t kVersion = 2;
constexpr std::uint16_t kUserObject = 0x01;
constexpr std::uint16_t kUser = 0x02;
constexpr std::uint16_t kGroupObject = 0x04;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kOther = 0x20;
// The id of entries that name no particular user.
constexpr std::uint32_t kUndefinedID = 0xffffffff;

void put16(std::vector<unsigned char>& out, std::uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void put32(std::vector<unsigned char>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

// Eight bytes each: with the four-byte version in front, a list for two users other than root
// takes 4 + 6 * 8 = 52 bytes.
void entry(std::vector<unsigned char>& out, std::uint16_t tag, std::uint16_t permissions, std::uint32_t id)
{
    put16(out, tag);
    put16(out, permissions);
    put32(out, id);
}

// Reads errno, so it must directly follow the call that failed.
[[noreturn]] void fail(const std::filesystem::path& folder, const char* step)
{
    throw std::system_error(errno, std::generic_category(), folder.string() + ": " + step);
}

// The mask drops the file type bits: 040775 gives "0775".
std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

std::filesystem::path checkedControlFolder(const std::filesystem::path& folder, uid_t host)
{
    std::error_code error;
    const auto resolved = std::filesystem::canonical(folder, error);
    if (error)
        throw std::runtime_error("the control socket's folder " + folder.string() +
                                 " cannot be used: " + error.message());
    std::filesystem::path walked;
    for (const auto& part : resolved) {
        walked /= part;
        struct stat info {};
        if (::lstat(walked.c_str(), &info) != 0)
            throw std::runtime_error("the control socket's folder " + walked.string() +
                                     " cannot be looked at: " + std::strerror(errno));
        const bool last = walked == resolved;
        const auto refuse = [&](const std::string& why) {
            throw std::runtime_error("the control socket's folder " + resolved.string() +
                                     (last ? std::string() : ": " + walked.string()) + " " + why +
                                     "; refusing to serve there");
        };
        if (!S_ISDIR(info.st_mode))
            refuse("is no folder");
        if (info.st_uid != 0 && info.st_uid != host)
            refuse("is owned by uid " + std::to_string(info.st_uid) + ", not root");
        // The sticky bit excuses a folder above but not the last one: mode 1777 passes on the way
        // down and is refused at the end.
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || (info.st_mode & S_ISVTX) == 0))
            refuse("is writable by others (mode " + octal(info.st_mode) + ")");
    }
    return resolved;
}

void restrictControlFolder(const std::filesystem::path& folder, const std::set<uid_t>& users)
{
    // Owner, mode and list all go through this descriptor, so they reach the same folder even if
    // the path is renamed meanwhile.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(folder, "open");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Closed first, opened to the listed users after: a failure leaves the folder to root alone.
    if (::fchown(fd, 0, 0) != 0)
        fail(folder, "chown");
    if (::fchmod(fd, 0700) != 0)
        fail(folder, "chmod");
    std::vector<unsigned char> list;
    put32(list, kVersion);
    entry(list, kUserObject, 07, kUndefinedID);
    // The set yields ascending ids without duplicates, as the list's order requires; root is left
    // out because it already owns the folder.
    for (const auto uid : users)
        if (uid != 0)
            entry(list, kUser, 01, uid);
    entry(list, kGroupObject, 05, kUndefinedID);
    // Caps the named users and the group: 01 & 05 keeps search. The kernel mirrors the mask in the
    // mode's group bits, so 0700 becomes 0750.
    entry(list, kMask, 05, kUndefinedID);
    entry(list, kOther, 0, kUndefinedID);
    if (::fsetxattr(fd, "system.posix_acl_access", list.data(), list.size(), 0) != 0)
        fail(folder, "setting the access list");
}

} // namespace korvel::platform
