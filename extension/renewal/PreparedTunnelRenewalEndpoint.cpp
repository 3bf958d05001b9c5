#include "extension/renewal/PreparedTunnelRenewalEndpoint.h"

#include "shared/api/APIBuildSettings.h"
#include "shared/models/APIEndpointManifest.h"
#include "shared/api/APIEndpointManifestDistributor.h"
#include "shared/api/LiveAPIClient.h"

namespace korvel {

namespace {

// The manifest is fetched to keep the refresh in step with the application, but with no signing key here it can
// never be adopted; whatever comes back (or fails) is dropped.
Task<void> refreshManifest(const platform::URL& baseURL, std::shared_ptr<APITransport> transport,
                           CancellationToken token)
{
    const auto distributor = APIEndpointManifestDistributor::immutablePrimary(baseURL, std::move(transport));
    try {
        (void)co_await distributor.fetch(token);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
}

} // namespace

Task<PreparedTunnelRenewalEndpoint> PreparedTunnelRenewalEndpoint::prepare(TunnelLeaseJournalRecord record, Date now,
                                                                           CancellationToken token,
                                                                           TransportFactory makeTransport)
{
    if (!makeTransport)
        makeTransport = [] { return std::make_shared<URLSessionAPITransport>(); };
    const auto baseURL = canonicalBaseURL(serviceAPIBaseURLText);
    // The built-in URL always passes; a build with a broken one cannot renew anything.
    if (!baseURL)
        throw APIEndpointManifestError(APIEndpointManifestError::Case::invalidEndpoint);

    if (record.endpointManifestEnvelope) {
        if (record.endpointManifestEnvelope->manifest.expiresAt > now) {
            throw APIEndpointManifestError(APIEndpointManifestError::Case::signingKeyUnavailable);
        }
    } else if (record.endpointBaseURLStrings != std::vector<std::string>{serviceAPIBaseURLText}) {
        throw APIEndpointManifestError(APIEndpointManifestError::Case::invalidEndpoint);
    }
    co_await refreshManifest(*baseURL, makeTransport(), token);
    checkCancellation(token);

    PreparedTunnelRenewalEndpoint prepared;
    prepared.client = std::make_shared<LiveAPIClient>(*baseURL, makeTransport());
    prepared.record = std::move(record);
    co_return prepared;
}

} // namespace korvel
