#pragma once

#include "platform/errors/KorvelError.h"

#include <sys/types.h>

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
    // name is skipped with a log line. A missing file lists nobody. Throws Error unless the file is a regular
    // file (not a link) owned by source.owner and writable by nobody else, or when it cannot be read.
    static std::set<uid_t> read(const Source& source);
    static std::set<uid_t> read() { return read(Source{}); }
};

} // namespace korvel::platform
