#include "extension/renewal/PreparedTunnelRenewalEndpoint.h"

#include "platform/bundle/Bundle.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/api/APIEndpointManifestDistributor.h"
#include "shared/api/APIEndpointManifestTrust.h"
#include "shared/api/APIEndpointManifestVerifier.h"
#include "shared/api/LiveAPIClient.h"
#include "shared/models/APIEndpointManifest.h"

namespace korvel {

namespace {

// Keeps the refresh in step with the application; a fetched manifest is not adopted here (the stored one is
// what the application handed over), so whatever comes back (or fails) is dropped.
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

// The pool of a stored manifest that is current at now and verifies with the bundle's manifest key; nothing
// when it does not, in which case the built-in base URL serves.
std::optional<APIEndpointPool> verifiedStoredPool(const SignedAPIEndpointManifest& envelope, Date now)
{
    const auto trust = APIEndpointManifestTrust::fromBundle(platform::Bundle::main());
    try {
        return APIEndpointManifestVerifier::verify(envelope, trust.publicKeyBase64, trust.auditedRegistrableDomains,
                                                   trust.requiredPrimaryHost, std::nullopt,
                                                   APIEndpointManifestLifetimePolicy::remoteRotation, now);
    } catch (const std::exception&) {
        return std::nullopt;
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
        const SignedAPIEndpointManifest& envelope = *record.endpointManifestEnvelope;
        if (envelope.manifest.expiresAt > now) {
            if (auto pool = verifiedStoredPool(envelope, now)) {
                checkCancellation(token);
                auto client = std::make_shared<LiveAPIClient>(*baseURL, makeTransport());
                bool activated = true;
                try {
                    client->activateVerifiedEndpointPool(*pool, envelope.manifest.expiresAt, envelope);
                } catch (const APIEndpointManifestError&) {
                    activated = false; // expired on the wall clock meanwhile: the built-in URL serves
                }
                PreparedTunnelRenewalEndpoint prepared;
                prepared.client = activated ? client : std::make_shared<LiveAPIClient>(*baseURL, makeTransport());
                prepared.record = std::move(record);
                co_return prepared;
            }
        }
    } else if (record.endpointBaseURLStrings != std::vector<std::string>{serviceAPIBaseURLText}) {
        throw APIEndpointManifestError(APIEndpointManifestError::Case::invalidEndpoint);
    }
    auto refresh = refreshManifest(*baseURL, makeTransport(), token);
    co_await refresh;
    checkCancellation(token);

    PreparedTunnelRenewalEndpoint prepared;
    prepared.client = std::make_shared<LiveAPIClient>(*baseURL, makeTransport());
    prepared.record = std::move(record);
    co_return prepared;
}

} // namespace korvel
