#pragma once

#include "platform/codesign/CodeSignatureVerifier.h"

#include <sys/types.h>

namespace korvel::platform {

// Linux carries no code signatures. What this verifier proves instead is that nobody but the owner of the
// running process (or root) can have put or changed the code: the item is a regular file or a directory
// owned by root or by the process's effective user, not writable by group or others, and every directory
// above it is owned by root or that user and not writable by group or others, unless it is a root-owned
// sticky directory (such as /tmp). A root process (the installed tunnel host) therefore accepts only
// root-owned code. There is no signing identity: signing information and requirements are unavailable, so
// nothing counts as signed for an application store and no team identifier can be confirmed.
class LinuxCodeSignatureVerifier : public CodeSignatureVerifier {
public:
    // Failure statuses.
    static constexpr std::int32_t statusCannotExamine = 1;
    static constexpr std::int32_t statusNotCode = 2;
    static constexpr std::int32_t statusUntrustedOwner = 3;
    static constexpr std::int32_t statusWritableByOthers = 4;
    static constexpr std::int32_t statusUnsafeDirectory = 5;
    static constexpr std::int32_t statusNoSigningInformation = 6;
    static constexpr std::int32_t statusRequirementUnsupported = 7;

    LinuxCodeSignatureVerifier();
    // For tests: the user whose files count as trusted besides root.
    explicit LinuxCodeSignatureVerifier(uid_t trustedUser) : trustedUser_(trustedUser) {}

    std::int32_t checkValidity(const StaticCode& code,
                               const std::optional<std::string>& requirement = std::nullopt) const override;
    std::int32_t copySigningInformation(const StaticCode& code, SigningInformation& information) const override;
    std::int32_t createRequirement(const std::string& requirement) const override;

private:
    uid_t trustedUser_;
};

} // namespace korvel::platform
