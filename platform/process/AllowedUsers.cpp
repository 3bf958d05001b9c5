/*
 * Turns the administrator's list into a set of uids. The folder and the file are each opened and
 * then examined through their descriptors, so the checks apply to the very file whose bytes are
 * read; the text is then parsed line by line. The cache in front of this compares a few stat
 * fields with those of its last read and repeats the remembered list or error while they match. An
 * absent file or folder gives an empty set, other failures to open, check or read throw Error.
 */
#include "platform/process/AllowedUsers.h"

#include "platform/log/Logger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace korvel::platform {
namespace {

const Logger& allowedUsersLog()
{
    static const Logger log("com.korvel.vpn", "allowed-users");
    return log;
}

// A root-owned list of names has no business being large; a bigger file is not what we wrote.
constexpr std::size_t kMaximumBytes = 1 << 20;

// A failed lookup and an unknown name both give none.
std::optional<uid_t> systemUserID(const std::string& name)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when the system names no size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int status = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. From 16384 the buffer doubles up to 1048576 bytes;
        // if that is still too small, the name counts as unknown.
        if (status == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0 || !found)
            return std::nullopt;
        return entry.pw_uid;
    }
}

// A uid written in decimal digits only; (uid_t)-1 means "no user" to the kernel and is refused.
std::optional<uid_t> numericUserID(const std::string& text)
{
    // The largest 32-bit uid, 4294967295, has ten digits, and ten digits cannot overflow the sum
    // below. Text refused here is still looked up as a name by read().
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // 4294967294 is the last value accepted.
    if (value >= std::numeric_limits<uid_t>::max())
        return std::nullopt;
    return static_cast<uid_t>(value);
}

std::string trimmedField(std::string_view text)
{
    // '\r' is included so that a file with CRLF line ends gives the same names.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// Closes the descriptor on every return and throw; made only once the open has succeeded.
struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

// Sets `missing` when the folder or the file does not exist; each other failure throws.
std::string readTrusted(const AllowedUsers::Source& source, bool& missing)
{
    const auto where = source.path.string();
    // Whoever may write the folder may put a file of its own in place of the list.
    const auto parent = source.path.parent_path().empty() ? std::filesystem::path(".") : source.path.parent_path();
    const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const auto inFolder = where + ": its folder ";
    if (folder < 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        throw AllowedUsers::Error(inFolder + "cannot be opened: " + std::strerror(errno));
    }
    const Closer folderCloser{folder};
    struct stat folderInfo {};
    if (::fstat(folder, &folderInfo) != 0)
        throw AllowedUsers::Error(inFolder + "cannot be examined: " + std::strerror(errno));
    if (folderInfo.st_uid != source.owner)
        throw AllowedUsers::Error(inFolder + "is owned by uid " + std::to_string(folderInfo.st_uid) + ", not by uid " +
                                  std::to_string(source.owner));
    // Mode 0755 passes and 0775 does not, whichever group it is.
    if ((folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw AllowedUsers::Error(inFolder + "is writable by its group or by others");

    // Opened relative to the descriptor just checked, so renaming the folder meanwhile cannot lead
    // to another one. O_NOFOLLOW makes a link fail, and O_NONBLOCK keeps a FIFO from holding the
    // open until a writer comes, before the file type can be checked.
    const int fd = ::openat(folder, source.path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        throw AllowedUsers::Error(where + " cannot be opened: " + std::strerror(errno));
    }
    const Closer closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw AllowedUsers::Error(where + " cannot be examined: " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw AllowedUsers::Error(where + " is not a regular file");
    if (info.st_uid != source.owner)
        throw AllowedUsers::Error(where + " is owned by uid " + std::to_string(info.st_uid) + ", not by uid " +
                                  std::to_string(source.owner));
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw AllowedUsers::Error(where + " is writable by its group or by others");
    if (static_cast<std::size_t>(info.st_size) > kMaximumBytes)
        throw AllowedUsers::Error(where + " is too large");

    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw AllowedUsers::Error(where + " cannot be read: " + std::strerror(errno));
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        // Counted again because the file may grow after fstat() gave its size.
        if (text.size() > kMaximumBytes)
            throw AllowedUsers::Error(where + " is too large");
    }
    return text;
}

} // namespace

std::set<uid_t> AllowedUsers::read(const Source& source)
{
    bool missing = false;
    const auto text = readTrusted(source, missing);
    std::set<uid_t> users;
    if (missing)
        return users;
    const auto lookUp = source.userID ? source.userID : systemUserID;

    std::size_t start = 0;
    // "a\nb" gives the lines at 0 and 2, then start becomes 4, past the size of 3, and the loop
    // ends. After a final newline start equals the size, which gives one empty line that is
    // skipped.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // Cut before trimming, so "alice # admin" leaves "alice".
        if (const auto comment = line.find('#'); comment != std::string_view::npos)
            line = line.substr(0, comment);
        const auto entry = trimmedField(line);
        if (entry.empty())
            continue;
        // The user database would see the name only up to the NUL.
        if (entry.find('\0') != std::string::npos) {
            allowedUsersLog().notice("allowed-users: skipping a line that holds a NUL byte");
            continue;
        }
        // Digits are tried first: "1000" means uid 1000 even if an account bears that name.
        // Listing a user by both name and uid adds one element.
        if (const auto uid = numericUserID(entry)) {
            users.insert(*uid);
        } else if (const auto named = lookUp(entry)) {
            users.insert(*named);
        } else {
            allowedUsersLog().notice("allowed-users: skipping unknown user \"" + entry + "\"");
        }
    }
    return users;
}

std::set<uid_t> AllowedUsers::Cache::current()
{
    // Taken before the read: if the file changes in between, the older version is remembered, and
    // the next call sees a difference and reads again.
    Version version;
    struct stat info {};
    const auto parent = source_.path.parent_path().empty() ? std::filesystem::path(".") : source_.path.parent_path();
    // A new owner or mode on the folder can change the verdict of read() without touching the
    // file, so both are part of the version.
    if (::lstat(parent.c_str(), &info) == 0) {
        version.folderMode = info.st_mode;
        version.folderOwner = info.st_uid;
        version.folderInode = info.st_ino;
    }
    // lstat() looks at a link itself, matching the read, which does not follow one.
    if (::lstat(source_.path.c_str(), &info) == 0) {
        version.exists = true;
        version.device = info.st_dev;
        version.inode = info.st_ino;
        version.size = info.st_size;
        version.modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        // The change time also moves on a new mode or owner, and when a writer puts the old
        // modification time back.
        version.changed = static_cast<long long>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
        version.mode = info.st_mode;
        version.owner = info.st_uid;
    } else if (errno != ENOENT) {
        // Nothing to compare with: read, and let the read tell what is wrong.
        version_.reset();
        return read(source_);
    }
    if (version_ != version) {
        // Forgotten before the read, so an exception other than Error leaves nothing that the next
        // call would take as current.
        version_.reset();
        error_.reset();
        try {
            users_ = read(source_);
        } catch (const Error& error) {
            // The earlier list must not outlive a failed read; the stored error is thrown again
            // while the version stays the same.
            users_.clear();
            error_ = error;
        }
        // A change within one tick of the file system's clock shows no new time: a file changed moments ago is
        // read again until its change has aged.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const long long nowNs = static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
        // With two seconds of settling, a file changed 1.5 seconds ago is not remembered and is
        // read again at the next call. Absence is remembered at once, since a file that appears
        // flips `exists`.
        if (!version.exists || nowNs - version.changed >= settling_.count())
            version_ = version;
    }
    if (error_)
        throw *error_;
    return users_;
}

} // namespace korvel::platform
