#include "shared/api/APIEndpointManifestCache.h"

#include "shared/api/APIEndpointManifestVerifier.h"

#include "platform/json/Json.h"

#include <algorithm>

namespace korvel {

using ErrorCase = APIEndpointManifestError::Case;

APIEndpointManifestCache::APIEndpointManifestCache(APIEndpointManifestCacheStorage storage)
    : storage_(std::move(storage))
{
}

Bytes APIEndpointManifestCache::storedDocument(const SignedAPIEndpointManifest& envelope)
{
    return canonicalJsonBytes(envelope.encode(JsonDateStrategy::millisecondsSince1970));
}

SignedAPIEndpointManifest APIEndpointManifestCache::decodeStoredEnvelope(const Bytes& data)
{
    try {
        return SignedAPIEndpointManifest::decode(parseJson(data), JsonDateStrategy::millisecondsSince1970);
    } catch (const DecodingError&) {
        throw APIEndpointManifestError(ErrorCase::invalidSignature);
    }
}

Task<APIEndpointPool> APIEndpointManifestCache::install(SignedAPIEndpointManifest envelope, std::string publicKeyBase64,
                                                        std::set<std::string> auditedRegistrableDomains,
                                                        std::string requiredPrimaryHost,
                                                        std::optional<std::uint64_t> minimumVersionFloor,
                                                        bool allowReplacingUnauthenticatedCache, Date now)
{
    std::optional<Bytes> storedBytes = co_await storage_.read();
    std::optional<std::uint64_t> floor = minimumVersionFloor;
    if (storedBytes) {
        SignedAPIEndpointManifest stored = decodeStoredEnvelope(*storedBytes);
        const APIEndpointManifest& s = stored.manifest;
        // Judge the stored envelope at a moment of its own lifetime, so an expired one still sets the floor.
        Date evaluation = std::max(s.issuedAt, std::min(now, s.expiresAt.addingSeconds(-0.001)));
        bool storedValid = false;
        try {
            APIEndpointManifestVerifier::verify(stored, publicKeyBase64, auditedRegistrableDomains, requiredPrimaryHost,
                                                std::nullopt, APIEndpointManifestLifetimePolicy::remoteRotation,
                                                evaluation);
            storedValid = true;
        } catch (...) {
            if (!(allowReplacingUnauthenticatedCache && minimumVersionFloor))
                throw;
        }
        if (storedValid) {
            if (s.version == envelope.manifest.version && stored != envelope) {
                throw APIEndpointManifestError(ErrorCase::rollback);
            }
            floor = minimumVersionFloor ? std::max(s.version, *minimumVersionFloor) : s.version;
        } else {
            floor = minimumVersionFloor;
        }
    }

    APIEndpointPool pool =
        APIEndpointManifestVerifier::verify(envelope, publicKeyBase64, auditedRegistrableDomains, requiredPrimaryHost,
                                            floor, APIEndpointManifestLifetimePolicy::remoteRotation, now);
    Bytes document = storedDocument(envelope);
    co_await storage_.write(document);
    std::optional<Bytes> readBack = co_await storage_.read();
    if (!readBack || *readBack != document)
        throw APIEndpointManifestError(ErrorCase::invalidSignature);
    co_return pool;
}

Task<SignedAPIEndpointManifest> APIEndpointManifestCache::loadStoredEnvelope()
{
    std::optional<Bytes> bytes = co_await storage_.read();
    if (!bytes)
        throw APIEndpointManifestError(ErrorCase::invalidSignature);
    co_return decodeStoredEnvelope(*bytes);
}

Task<APIEndpointPool> APIEndpointManifestCache::loadValidPool(std::string publicKeyBase64,
                                                              std::set<std::string> auditedRegistrableDomains,
                                                              std::string requiredPrimaryHost, Date now)
{
    SignedAPIEndpointManifest stored = co_await loadStoredEnvelope();
    co_return APIEndpointManifestVerifier::verify(stored, publicKeyBase64, auditedRegistrableDomains,
                                                  requiredPrimaryHost, std::nullopt,
                                                  APIEndpointManifestLifetimePolicy::remoteRotation, now);
}

Task<VerifiedAPIEndpointManifest>
APIEndpointManifestCache::loadValidManifest(std::string publicKeyBase64,
                                            std::set<std::string> auditedRegistrableDomains,
                                            std::string requiredPrimaryHost, Date now)
{
    SignedAPIEndpointManifest stored = co_await loadStoredEnvelope();
    APIEndpointPool pool =
        APIEndpointManifestVerifier::verify(stored, publicKeyBase64, auditedRegistrableDomains, requiredPrimaryHost,
                                            std::nullopt, APIEndpointManifestLifetimePolicy::remoteRotation, now);
    co_return VerifiedAPIEndpointManifest{std::move(pool), stored.manifest, stored};
}

} // namespace korvel
