#pragma once

#include "extension/core/CoreBinaryFile.h"
#include "platform/bundle/Bundle.h"
#include "platform/codesign/CodeSignatureVerifier.h"
#include "shared/tunnel/TunnelCoreArtifact.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace korvel {

// One walk over a core release in the bundle, shared by the artifact verifier and the load gate, which
// report its finding each in their own words. A changed executable is also logged (location, both digests),
// for whoever looks at the host's journal.
struct CoreArtifactInspection {
    enum class Finding {
        noManifest,
        manifestUnreadable,
        identityMismatch,
        digestUnavailable,
        digestMismatch,
        noCurrentPlatform,
        binaryMissing,
        integrityFailed,
        // The whole-file digest of the executable is not the one its manifest pins: the file was changed
        // after the build (stripped again, for one).
        binaryChanged,
        verified,
    };

    Finding finding = Finding::noManifest;
    // The error behind manifestUnreadable, digestUnavailable and integrityFailed.
    std::exception_ptr error;
    // identityMismatch: the first differing member's text ("manifest version 1.2"); digestMismatch: the
    // computed digest; integrityFailed: the failure's description; binaryChanged: the executable's digest.
    std::string detail;
    // binaryChanged: the executable's location and the digest its manifest pins.
    std::filesystem::path binaryLocation;
    std::string expectedBinarySha256;
    std::string manifestVersion;
    // The executable that passed, still open.
    std::optional<CoreBinaryFile> binary;

    static CoreArtifactInspection run(const TunnelCoreArtifact& artifact, const platform::Bundle& bundle,
                                      const platform::CodeSignatureVerifier& verifier);
};

// The text of an error as reports show it: a system error's description, else its own text.
std::string describeCoreError(const std::exception_ptr& error);

} // namespace korvel
