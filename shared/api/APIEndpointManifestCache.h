#pragma once

#include "shared/api/APIEndpointPool.h"
#include "shared/models/APIEndpointManifest.h"

#include "platform/concurrency/Task.h"
#include "platform/types/Bytes.h"
#include "platform/types/Date.h"

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace korvel {

// What a verified manifest gives: exactly the arguments of APIClient::activateVerifiedEndpointPool.
struct VerifiedAPIEndpointManifest {
    APIEndpointPool pool;
    APIEndpointManifest manifest;
    SignedAPIEndpointManifest envelope;

    bool operator==(const VerifiedAPIEndpointManifest&) const = default;
};

// Persistence supplied by the cache's owner; read must return exactly what the last write stored.
struct APIEndpointManifestCacheStorage {
    std::function<Task<std::optional<Bytes>>()> read;
    std::function<Task<void>(Bytes)> write;
};

// Keeps the last accepted envelope in its storage, re-verifies it on every load and refuses rollbacks.
// Keeps no copy in memory: every operation reads the storage afresh.
class APIEndpointManifestCache {
public:
    explicit APIEndpointManifestCache(APIEndpointManifestCacheStorage storage);
    virtual ~APIEndpointManifestCache() = default;

    virtual Task<APIEndpointPool> install(SignedAPIEndpointManifest envelope, std::string publicKeyBase64,
                                          std::set<std::string> auditedRegistrableDomains,
                                          std::string requiredPrimaryHost,
                                          std::optional<std::uint64_t> minimumVersionFloor,
                                          bool allowReplacingUnauthenticatedCache, Date now);
    virtual Task<APIEndpointPool> loadValidPool(std::string publicKeyBase64,
                                                std::set<std::string> auditedRegistrableDomains,
                                                std::string requiredPrimaryHost, Date now);
    virtual Task<VerifiedAPIEndpointManifest> loadValidManifest(std::string publicKeyBase64,
                                                                std::set<std::string> auditedRegistrableDomains,
                                                                std::string requiredPrimaryHost, Date now);

    // The stored document: compact JSON, sorted keys, "/" unescaped, dates in milliseconds since 1970.
    static Bytes storedDocument(const SignedAPIEndpointManifest& envelope);

private:
    static SignedAPIEndpointManifest decodeStoredEnvelope(const Bytes& data);
    Task<SignedAPIEndpointManifest> loadStoredEnvelope();

    APIEndpointManifestCacheStorage storage_;
};

} // namespace korvel
