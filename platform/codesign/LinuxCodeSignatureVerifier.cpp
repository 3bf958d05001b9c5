/*
 * Judges code by who owns it and who may write to it. checkValidity() looks at the item, then at
 * each directory above its resolved path, and returns the status of the first check that fails;
 * the other two calls have a fixed answer.
 */
#include "platform/codesign/LinuxCodeSignatureVerifier.h"

#include <sys/stat.h>
#include <unistd.h>
#include <system_error>

namespace korvel::platform {

LinuxCodeSignatureVerifier::LinuxCodeSignatureVerifier() : trustedUser_(::geteuid()) {}

std::int32_t LinuxCodeSignatureVerifier::checkValidity(const StaticCode& code,
                                                       const std::optional<std::string>& requirement) const
{
    // Refused before any file is examined, so a requirement is never reported as met.
    if (requirement)
        return statusRequirementUnsupported;
    const auto trusted = [&](uid_t owner) { return owner == 0 || owner == trustedUser_; };

    struct stat item {};
    const int result = code.descriptor >= 0 ? ::fstat(code.descriptor, &item) : ::stat(code.path.c_str(), &item);
    if (result != 0)
        return statusCannotExamine;
    if (!S_ISREG(item.st_mode) && !S_ISDIR(item.st_mode))
        return statusNotCode;
    if (!trusted(item.st_uid))
        return statusUntrustedOwner;
    if (item.st_mode & (S_IWGRP | S_IWOTH))
        return statusWritableByOthers;

    // The directories that lead to the item decide who could have replaced it.
    // For an open file, the directories that hold it now, wherever the path points by now.
    std::error_code error;
    const auto location =
        code.descriptor >= 0 ? std::filesystem::path("/proc/self/fd") / std::to_string(code.descriptor) : code.path;
    // canonical() resolves the links, the one under /proc/self/fd included, so the walk sees the
    // real directories.
    auto path = std::filesystem::canonical(location, error);
    if (error)
        return statusCannotExamine;
    // For /opt/a/b this checks /opt/a, /opt and /, where no relative part is left.
    while (path.has_relative_path()) {
        path = path.parent_path();
        struct stat directory {};
        if (::stat(path.c_str(), &directory) != 0)
            return statusCannotExamine;
        // In a sticky directory only an entry's owner, the directory's owner or root may rename or
        // remove it. Mode 1777 passes when root owns the directory and fails under any other
        // owner.
        const bool rootSticky = directory.st_uid == 0 && (directory.st_mode & S_ISVTX);
        if (!trusted(directory.st_uid) || ((directory.st_mode & (S_IWGRP | S_IWOTH)) && !rootSticky))
            return statusUnsafeDirectory;
    }
    return 0;
}

std::int32_t LinuxCodeSignatureVerifier::copySigningInformation(const StaticCode&, SigningInformation&) const
{
    return statusNoSigningInformation;
}

std::int32_t LinuxCodeSignatureVerifier::createRequirement(const std::string&) const
{
    return statusRequirementUnsupported;
}

} // namespace korvel::platform
