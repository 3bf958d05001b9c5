#pragma once

#include "platform/bundle/Bundle.h"
#include "platform/codesign/CodeSignatureVerifier.h"
#include "shared/tunnel/TunnelConfiguration.h"
#include "shared/tunnel/TunnelCoreArtifact.h"

#include <future>
#include <mutex>
#include <optional>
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

// One verification started ahead on a thread of its own, for the verify() of the same release that follows
// (the start's preflight); any other release is verified there and then. Any thread.
class TunnelCoreArtifactCheckAhead {
public:
    explicit TunnelCoreArtifactCheckAhead(TunnelCoreArtifactVerifier verifier) : verifier_(verifier) {}

    // Starts verifying the release; one not taken is dropped. Without a thread to spare, verify() does it.
    void start(const TunnelConfiguration& configuration, const TunnelCoreArtifact& artifact);
    // Drops one not taken (waiting for it to finish).
    void drop();
    // What the one started for this release found (waiting for it; thrown as it was thrown), or a verification
    // now for any other release.
    TunnelCoreArtifactVerification verify(const TunnelConfiguration& configuration, const TunnelCoreArtifact& artifact);

private:
    struct Pending {
        TunnelCoreArtifact artifact;
        bool appReviewFallback = false;
        std::shared_future<TunnelCoreArtifactVerification> result;
    };

    const TunnelCoreArtifactVerifier verifier_;
    std::mutex lock_;
    std::optional<Pending> pending_;
};

} // namespace korvel
