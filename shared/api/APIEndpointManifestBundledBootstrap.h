#pragma once

#include "shared/models/APIEndpointManifest.h"

#include "platform/bundle/Bundle.h"
#include "platform/types/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

class APIEndpointManifestBundledBootstrapError : public KorvelError {
public:
    enum class Case {
        bindingUnavailable,
        resourceUnavailable,
        invalidResource,
        digestMismatch,
        versionMismatch,
        releaseMismatch,
    };
    explicit APIEndpointManifestBundledBootstrapError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const APIEndpointManifestBundledBootstrapError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// The seed manifest shipped in the bundle, bound to one release by digest, version and build. Checks
// integrity and binding only; the verifier judges signature, lifetime and endpoints.
class APIEndpointManifestBundledBootstrap {
public:
    APIEndpointManifestBundledBootstrap() = delete;

    static constexpr const char* resourceName = "KorvelAPIEndpointManifest.v1";
    static constexpr const char* resourceExtension = "json";
    static constexpr std::size_t maximumResourceBytes = 65536;

    static SignedAPIEndpointManifest load(const platform::Bundle& bundle,
                                          const std::optional<std::string>& expectedSHA256,
                                          std::optional<std::uint64_t> expectedVersion,
                                          const std::optional<std::string>& expectedMarketingVersion,
                                          const std::optional<std::string>& expectedBuildNumber);

    static SignedAPIEndpointManifest decode(const Bytes& data, const std::string& expectedSHA256,
                                            std::uint64_t expectedVersion);
};

} // namespace korvel
