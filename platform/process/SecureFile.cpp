/*
 * Writes, reads, renames and removes files through system calls and reports errno values. A write
 * fills a randomly named temporary in the target's own directory, and the content appears under
 * its final name only through a rename. Writes, removals and renames end by syncing the directory,
 * so that the changed entry reaches the disk as well as the data. Both readers open through one
 * helper that checks the opened descriptor, not the path. Writers share one process-wide observer
 * hook, and temporaries of a killed writer stay until removeStaleTemporaries runs.
 */
#include "platform/process/SecureFile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::platform {

namespace {

// Owns one descriptor and closes it at scope exit; a negative value means none is held. Copying is
// deleted because two owners would close the same number twice, and by then it may belong to
// another file.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; the destructor then does nothing.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

int syncDirectory(const std::filesystem::path& dir)
{
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    // The errno value is copied into the result before fd's destructor runs, so the close there
    // cannot alter it.
    if (::fsync(fd.get()) != 0)
        return errno;
    return 0;
}

std::string randomSuffix()
{
    std::array<unsigned char, 8> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: byte 0xa7 becomes "a7", and eight bytes make sixteen digits.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Null means no observer. Being atomic, it can be set while another thread is writing.
std::atomic<void (*)(SecureFile::WriteStage)> writeObserver{nullptr};

void reached(SecureFile::WriteStage stage)
{
    if (auto observer = writeObserver.load())
        observer(stage);
}

int writeAll(int fd, std::string_view data)
{
    std::size_t written = 0;
    // write() may take fewer bytes than offered, so each round continues from the count so far.
    // Empty data returns 0 without a call.
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

int makeOneDirectory(const std::filesystem::path& dir)
{
    // Any existing name passes here, even one that is not a directory; ensurePrivateDirectory
    // checks the type of the last one itself.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
        return 0;
    return errno;
}

} // namespace

int SecureFile::ensurePrivateDirectory(const std::filesystem::path& dir)
{
    if (dir.empty() || !dir.is_absolute())
        return EINVAL;
    // Parents that are missing are ours to create; existing ones are left as they are.
    std::filesystem::path partial;
    // For "/a/b/c" this tries "/a", "/a/b" and "/a/b/c" in that order, skipping the root. Each
    // parent has to exist before its child can be made.
    for (const auto& component : dir.lexically_normal()) {
        if (component.empty())
            continue;
        partial /= component;
        if (partial == partial.root_path())
            continue;
        if (int error = makeOneDirectory(partial))
            return error;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // Comes before the chmod, which a privileged process could otherwise apply to another user's
    // directory.
    if (st.st_uid != ::geteuid())
        return EPERM;
    // The mask includes the setuid, setgid and sticky bits, so 02700 is reset as well, and so is a
    // stricter mode such as 0500.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return errno;
    return 0;
}

int SecureFile::writeAtomically(const std::filesystem::path& dir, const std::string& name, std::string_view data,
                                mode_t mode)
{
    // The name must be a single component: with a slash or ".." the rename could land outside dir,
    // and syncing dir would not cover it.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return EINVAL;
    // Same directory as the target, because rename() cannot cross filesystems.
    const auto temporary = dir / (std::string(temporaryPrefix) + randomSuffix());
    // O_EXCL makes an existing file or symlink of that name an error instead of something to write
    // into.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0)
        return errno;
    // Takes the error as an argument, so errno is read before unlink() can overwrite it.
    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        return error;
    };
    // The umask must not loosen or tighten what the caller asked for.
    if (::fchmod(fd.get(), mode) != 0)
        return fail(errno);
    // In two parts, so an observer can stop a writer whose file holds half the data.
    const std::size_t firstPart = data.size() / 2;
    if (int error = writeAll(fd.get(), data.substr(0, firstPart)))
        return fail(error);
    reached(WriteStage::partlyWritten);
    if (int error = writeAll(fd.get(), data.substr(firstPart)))
        return fail(error);
    reached(WriteStage::written);
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    // Released first, so the destructor does not close the number again even when close() reports
    // an error.
    if (::close(fd.release()) != 0)
        return fail(errno);
    reached(WriteStage::synced);
    if (::rename(temporary.c_str(), (dir / name).c_str()) != 0)
        return fail(errno);
    reached(WriteStage::renamed);
    // An error from here comes after the rename: the new content is already visible under name,
    // and the old content is gone.
    return syncDirectory(dir);
}

namespace {

// Opens a file to read under read()'s rules; 0 or an errno value.
int openForReading(const std::filesystem::path& file, bool privateOnly, FileDescriptor& fd, struct stat& st)
{
    // Without O_NONBLOCK a FIFO under this name would block the reader until someone writes to it.
    fd.reset(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    // Asks about the open descriptor, so the checks hold for the very file that is read, even if
    // the path is renamed meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if (privateOnly && (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600))
        return EPERM;
    return 0;
}

// Whether a file read up to here has a byte more; 0 or an errno value.
int hasMoreBytes(int fd, bool& more)
{
    for (;;) {
        // The probed byte is consumed and dropped, so call this only when nothing more will be
        // read.
        char probe;
        ssize_t n = ::read(fd, &probe, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        more = n > 0;
        return 0;
    }
}

} // namespace

int SecureFile::readExactly(const std::filesystem::path& file, void* buffer, std::size_t size, bool privateOnly)
{
    FileDescriptor fd(-1);
    struct stat st {};
    if (int error = openForReading(file, privateOnly, fd, st))
        return error;
    // A wrong size fails before the buffer is touched; a later failure can leave it partly filled.
    if (static_cast<std::uintmax_t>(st.st_size) != size)
        return EMSGSIZE;
    auto* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd.get(), bytes + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EMSGSIZE; // cut short while it was read
        got += static_cast<std::size_t>(n);
    }
    bool more = false;
    if (int error = hasMoreBytes(fd.get(), more))
        return error;
    return more ? EMSGSIZE : 0; // grew while it was read
}

int SecureFile::read(const std::filesystem::path& file, std::string& out, bool privateOnly, std::size_t maximumBytes)
{
    // Cleared here and on every later failure, so an error never comes with partial content.
    out.clear();
    FileDescriptor fd(-1);
    struct stat st {};
    if (int error = openForReading(file, privateOnly, fd, st))
        return error;
    if (static_cast<std::uintmax_t>(st.st_size) > maximumBytes)
        return EFBIG;
    // Read straight into the result, sized for the file as it is now; it may still grow while it is read.
    std::size_t got = 0;
    out.resize(static_cast<std::size_t>(st.st_size));
    for (;;) {
        // The buffer is full but the end has not been seen. With a 100-byte file and a limit of
        // 1000 it grows to min(1000, max(16384, 200)) = 1000; the next read returns 0 and the
        // final resize trims it to 100.
        if (got == out.size()) {
            // At the limit it cannot grow, so a probe tells a file of exactly maximumBytes, which
            // is accepted, from a longer one.
            if (out.size() == maximumBytes) {
                bool more = false;
                if (int error = hasMoreBytes(fd.get(), more)) {
                    out.clear();
                    return error;
                }
                if (more) {
                    out.clear();
                    return EFBIG;
                }
                break;
            }
            out.resize(std::min(maximumBytes, std::max<std::size_t>(16384, out.size() * 2)));
        }
        ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.clear();
            return errno;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return 0;
}

int SecureFile::remove(const std::filesystem::path& dir, const std::string& name)
{
    if (::unlink((dir / name).c_str()) != 0)
        return errno;
    return syncDirectory(dir);
}

int SecureFile::renameWithoutReplacing(const std::filesystem::path& dir, const std::string& from, const std::string& to)
{
    const auto source = dir / from;
    const auto target = dir / to;
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL)
            return errno;
        // A filesystem without the flag: a second name first (which fails on an existing one), then the old goes.
        if (::link(source.c_str(), target.c_str()) != 0)
            return errno;
        // If this fails, both names remain and refer to the same file.
        if (::unlink(source.c_str()) != 0)
            return errno;
    }
    return syncDirectory(dir);
}

void SecureFile::setWriteObserver(void (*observer)(WriteStage stage))
{
    // Passing null turns observation off.
    writeObserver.store(observer);
}

void SecureFile::removeStaleTemporaries(const std::filesystem::path& dir)
{
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return;
    bool removed = false;
    while (dirent* entry = ::readdir(handle)) {
        // Matches by prefix alone, so a write still in progress in dir would lose its temporary
        // and fail at the rename. Call it when no writer is active there.
        if (isTemporaryName(entry->d_name))
            removed |= ::unlink((dir / entry->d_name).c_str()) == 0;
    }
    ::closedir(handle);
    // One sync covers all the removals.
    if (removed)
        syncDirectory(dir);
}

} // namespace korvel::platform
