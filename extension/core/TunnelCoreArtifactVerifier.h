#pragma once

#include "platform/bundle/Bundle.h"
#include "platform/codesign/CodeSignatureVerifier.h"
#include "shared/tunnel/TunnelConfiguration.h"
#include "shared/tunnel/TunnelCoreArtifact.h"

#include <string>

namespace korvel {

struct TunnelCoreArtifactVerification {
    std::string mode; // "signed-artifact" or "app-review-fallback"
    std::string manifestVersion;

    bool operator==(const TunnelCoreArtifactVerification&) const = default;
};

// Matches the release a configuration names against the core manifest in the bundle and checks the core
// executable, before a packet core starts.
class TunnelCoreArtifactVerifier {
public:
    explicit TunnelCoreArtifactVerifier(
        const platform::Bundle& bundle = defaultBundle(),
        const platform::CodeSignatureVerifier& verifier = platform::CodeSignatureVerifier::current())
        : bundle_(&bundle), verifier_(&verifier)
    {
    }

    const platform::Bundle& bundle() const { return *bundle_; }

    // Throws TunnelCoreError, or the manifest's read or decoding error unchanged.
    TunnelCoreArtifactVerification verify(const TunnelConfiguration& configuration,
                                          const TunnelCoreArtifact& artifact) const;

    // The extension's main bundle, fetched once per process.
    static const platform::Bundle& defaultBundle();

private:
    const platform::Bundle* bundle_;
    const platform::CodeSignatureVerifier* verifier_;
};

} // namespace korvel
