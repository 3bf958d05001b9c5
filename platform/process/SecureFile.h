#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace korvel::platform {

// Private files that survive a crash at any point: a reader sees the old content or the new one, never a
// mix. Every call returns 0 or an errno value.
class SecureFile {
public:
    // Creates dir and its missing parents with mode 0700. dir itself must be a directory (not a symlink)
    // owned by the effective user; a looser mode is tightened to 0700. EPERM when someone else owns it.
    static int ensurePrivateDirectory(const std::filesystem::path& dir);
    // Replaces dir/name: writes a temporary file in dir with the given mode, fsyncs it, renames it over
    // the target and fsyncs dir.
    static int writeAtomically(const std::filesystem::path& dir, const std::string& name, std::string_view data,
                               mode_t mode = 0600);
    // The whole file, opened without blocking: a symlink in the last component is refused (ELOOP), anything
    // but a regular file too (EINVAL). With privateOnly, the file must also be owned by the effective user with
    // mode 0600 exactly (EPERM otherwise). A file longer than maximumBytes is not read (EFBIG).
    static int read(const std::filesystem::path& file, std::string& out, bool privateOnly = false,
                    std::size_t maximumBytes = std::numeric_limits<std::size_t>::max());
    // The whole file into buffer, under read()'s checks, when it holds exactly size bytes (EMSGSIZE otherwise,
    // also when it shrinks or grows while it is read). For large files a caller allocates as it sees fit.
    static int readExactly(const std::filesystem::path& file, void* buffer, std::size_t size, bool privateOnly = false);
    // Unlinks dir/name and fsyncs dir; ENOENT when there was nothing.
    static int remove(const std::filesystem::path& dir, const std::string& name);
    // Renames dir/from to dir/to unless something is there already (EEXIST), then fsyncs dir.
    static int renameWithoutReplacing(const std::filesystem::path& dir, const std::string& from, const std::string& to);
    // Removes temporary files left behind by writes that never finished.
    static void removeStaleTemporaries(const std::filesystem::path& dir);

    // Points inside writeAtomically, for tests that kill a writer at each of them.
    enum class WriteStage { partlyWritten, written, synced, renamed };
    static void setWriteObserver(void (*observer)(WriteStage stage));

    static bool isTemporaryName(std::string_view name) { return name.starts_with(temporaryPrefix); }
    static constexpr std::string_view temporaryPrefix = ".tmp-";
};

} // namespace korvel::platform
