#pragma once

#include "platform/errors/KorvelError.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace korvel::platform {

// The file an administrator (or the activation script) lists the users in who may drive the tunnel host.
// Root is always allowed by the caller; the file adds users.
class AllowedUsers {
public:
    // The file cannot be trusted or read; the caller then allows only root.
    class Error : public KorvelError {
    public:
        explicit Error(std::string description) : description_(std::move(description)) {}
        std::string errorDescription() const override { return description_; }

    private:
        std::string description_;
    };

    struct Source {
        std::filesystem::path path = "/etc/korvelvpn/allowed-users";
        // Who must own the file (tests run as root and use files of their own).
        uid_t owner = 0;
        // A user name's uid (default: the system's user database); none for an unknown name.
        std::function<std::optional<uid_t>(const std::string& name)> userID;
    };

    // One user per line, a name or a numeric uid; '#' starts a comment, blank lines are ignored, an unknown
    // name and a line holding a NUL byte are skipped with a log line. A missing file lists nobody. Throws Error unless
    // the file is a regular file (not a link) owned by source.owner and writable by nobody else, in a folder that is
    // just as much source.owner's alone, or when it cannot be read.
    static std::set<uid_t> read(const Source& source);
    static std::set<uid_t> read() { return read(Source{}); }

    // The list as the file holds it now, read again only when the file changed (identity, size, times, owner
    // or mode, or its folder's owner or mode) or changed in the last two seconds: a flood costs two stats, not a read.
    // A file that cannot be trusted throws the same Error until it changes. Not thread-safe.
    class Cache {
    public:
        // settling: how long after a change the file is still read at every look.
        explicit Cache(Source source, std::chrono::nanoseconds settling = std::chrono::seconds(2))
            : source_(std::move(source)), settling_(settling)
        {
        }
        std::set<uid_t> current();

    private:
        struct Version {
            bool exists = false;
            dev_t device = 0;
            ino_t inode = 0;
            off_t size = 0;
            long long modified = 0;
            long long changed = 0;
            mode_t mode = 0;
            uid_t owner = 0;
            mode_t folderMode = 0;
            uid_t folderOwner = 0;
            ino_t folderInode = 0;
            bool operator==(const Version&) const = default;
        };
        Source source_;
        std::chrono::nanoseconds settling_;
        std::optional<Version> version_;
        std::set<uid_t> users_;
        std::optional<Error> error_;
    };
};

} // namespace korvel::platform
