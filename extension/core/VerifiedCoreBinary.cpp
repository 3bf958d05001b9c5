#include "extension/core/VerifiedCoreBinary.h"

#include "extension/core/CoreArtifactInspection.h"

namespace korvel {

VerifiedCoreBinary resolveVerifiedCoreBinary(const TunnelCoreArtifact& artifact, const platform::Bundle& bundle)
{
    return resolveVerifiedCoreBinary(artifact, bundle, platform::CodeSignatureVerifier::current());
}

VerifiedCoreBinary resolveVerifiedCoreBinary(const TunnelCoreArtifact& artifact, const platform::Bundle& bundle,
                                             const platform::CodeSignatureVerifier& verifier)
{
    using Finding = CoreArtifactInspection::Finding;
    try {
        auto inspection = CoreArtifactInspection::run(artifact, bundle, verifier);
        switch (inspection.finding) {
        case Finding::verified:
            return VerifiedCoreBinary::verified(std::move(*inspection.binary));
        case Finding::noManifest:
        case Finding::manifestUnreadable:
            return VerifiedCoreBinary::noManifest();
        case Finding::identityMismatch:
            return VerifiedCoreBinary::failure("core-manifest-artifact-mismatch-" + artifact.id);
        case Finding::digestUnavailable:
            return VerifiedCoreBinary::failure("core-manifest-release-digest-unavailable-" + artifact.id);
        case Finding::digestMismatch:
            return VerifiedCoreBinary::failure("core-manifest-release-digest-mismatch-" + artifact.id);
        case Finding::noCurrentPlatform:
            return VerifiedCoreBinary::failure("core-manifest-current-platform-missing");
        case Finding::binaryMissing:
            return VerifiedCoreBinary::failure("core-binary-missing-macos");
        case Finding::integrityFailed:
            return VerifiedCoreBinary::failure("core-binary-integrity-failed-macos-" + inspection.detail);
        case Finding::binaryChanged:
            return VerifiedCoreBinary::failure("core-binary-integrity-failed-macos-binary-sha256-mismatch-" +
                                               inspection.detail);
        }
    } catch (...) {
    }
    // Only an allocation failure gets here; the gate never throws and never opens an unchecked core.
    return VerifiedCoreBinary::failure("core-binary-integrity-failed-macos-unknown-error");
}

} // namespace korvel
