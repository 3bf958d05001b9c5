#include "extension/core/TunnelCoreArtifactVerifier.h"

#include "extension/core/CoreArtifactInspection.h"
#include "extension/core/TunnelCoreError.h"
#include "extension/verification/TunnelProfileReader.h"

namespace korvel {

const platform::Bundle& TunnelCoreArtifactVerifier::defaultBundle()
{
    static const platform::Bundle& bundle = platform::Bundle::main();
    return bundle;
}

TunnelCoreArtifactVerification TunnelCoreArtifactVerifier::verify(const TunnelConfiguration& configuration,
                                                                  const TunnelCoreArtifact& artifact) const
{
    if (configuration.coreProfile.appReviewFallback && !artifact.required) {
        if (!allowsMockTunnelCore(*bundle_))
            throw TunnelCoreError(TunnelCoreError::Case::mockFallbackNotAllowed);
        return {"app-review-fallback", artifact.version};
    }

    using Finding = CoreArtifactInspection::Finding;
    auto inspection = CoreArtifactInspection::run(artifact, *bundle_, *verifier_);
    switch (inspection.finding) {
    case Finding::verified:
        return {"signed-artifact", inspection.manifestVersion};
    case Finding::manifestUnreadable:
    case Finding::digestUnavailable:
        std::rethrow_exception(inspection.error);
    case Finding::identityMismatch:
        throw TunnelCoreError::coreArtifactMismatch(inspection.detail);
    case Finding::digestMismatch:
        throw TunnelCoreError::coreArtifactMismatch("computed manifest sha256 " + inspection.detail);
    case Finding::integrityFailed:
        throw TunnelCoreError::coreArtifactMismatch("macos binary integrity " + inspection.detail);
    case Finding::binaryChanged:
        throw TunnelCoreError::coreBinaryChanged(inspection.binaryLocation.string() + ": expected sha256 " +
                                                 inspection.expectedBinarySha256 + ", found " + inspection.detail);
    case Finding::noManifest:
    case Finding::noCurrentPlatform:
    case Finding::binaryMissing:
        break;
    }
    throw TunnelCoreError(TunnelCoreError::Case::coreArtifactMissing);
}

} // namespace korvel
