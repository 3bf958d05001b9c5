#include "extension/core/TunnelCoreArtifactVerifier.h"

#include "extension/core/CoreArtifactInspection.h"
#include "extension/core/TunnelCoreError.h"
#include "extension/verification/TunnelProfileReader.h"

#include <system_error>
#include <utility>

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

void TunnelCoreArtifactCheckAhead::start(const TunnelConfiguration& configuration, const TunnelCoreArtifact& artifact)
{
    std::optional<Pending> pending;
    try {
        // The verifier reads only the fallback flag of the configuration.
        pending = Pending{artifact, configuration.coreProfile.appReviewFallback,
                          std::async(std::launch::async, [verifier = verifier_, configuration, artifact] {
                              return verifier.verify(configuration, artifact);
                          }).share()};
    } catch (const std::system_error&) {
    }
    std::optional<Pending> replaced;
    {
        std::lock_guard guard(lock_);
        replaced = std::exchange(pending_, std::move(pending));
    }
}

void TunnelCoreArtifactCheckAhead::drop()
{
    std::optional<Pending> dropped;
    {
        std::lock_guard guard(lock_);
        dropped = std::exchange(pending_, std::nullopt);
    }
}

TunnelCoreArtifactVerification TunnelCoreArtifactCheckAhead::verify(const TunnelConfiguration& configuration,
                                                                    const TunnelCoreArtifact& artifact)
{
    std::optional<Pending> pending;
    {
        std::lock_guard guard(lock_);
        pending = std::exchange(pending_, std::nullopt);
    }
    if (pending && pending->artifact == artifact &&
        pending->appReviewFallback == configuration.coreProfile.appReviewFallback)
        return pending->result.get();
    return verifier_.verify(configuration, artifact);
}

} // namespace korvel
