#pragma once

#include "shared/api/APIEndpointExecutor.h"
#include "shared/models/APIEndpointManifest.h"

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

#include <memory>

namespace korvel {

class APIEndpointManifestDistributionError : public KorvelError {
public:
    enum class Case { invalidResponse, responseTooLarge };
    explicit APIEndpointManifestDistributionError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const APIEndpointManifestDistributionError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// Downloads the signed endpoint manifest from the service's well-known path, with strict checks of the
// answer. The envelope comes back unverified.
struct APIEndpointManifestDistributor {
    APIEndpointPool endpointPool;
    std::shared_ptr<APITransport> transport;

    static constexpr const char* wellKnownPath = "/.well-known/korvelvpn/api-endpoints-v1.json";
    static constexpr std::int64_t maximumDocumentBytes = 65536;

    // A pool of exactly this URL, taken without the pool checks (the built-in service API base URL).
    static APIEndpointManifestDistributor immutablePrimary(platform::URL primary,
                                                           std::shared_ptr<APITransport> transport);
    // A pool from a verified, unexpired manifest.
    static APIEndpointManifestDistributor verifiedUnexpiredPool(APIEndpointPool pool,
                                                                std::shared_ptr<APITransport> transport);

    Task<SignedAPIEndpointManifest> fetch(CancellationToken token = {}) const;
};

} // namespace korvel
