#pragma once

#include "shared/api/APIEndpointPool.h"
#include "shared/models/APIEndpointManifest.h"

#include "platform/types/Bytes.h"
#include "platform/types/Date.h"

#include <optional>
#include <set>
#include <string>

namespace korvel {

// Accepts a signed endpoint manifest only when its signature, version, lifetime and endpoints pass.
// Pure: reads no clock, file or setting.
class APIEndpointManifestVerifier {
public:
    APIEndpointManifestVerifier() = delete;

    // Two-label public suffixes below which a registrable domain has three labels.
    static const std::set<std::string>& twoLabelPublicSuffixes();

    // Throws APIEndpointManifestError, APIEndpointPolicyError or an encoding failure.
    static APIEndpointPool verify(const SignedAPIEndpointManifest& envelope,
                                  const std::optional<std::string>& publicKeyBase64,
                                  const std::set<std::string>& auditedRegistrableDomains,
                                  const std::string& requiredPrimaryHost, std::optional<std::uint64_t> minimumVersion,
                                  APIEndpointManifestLifetimePolicy lifetimePolicy, Date now);

    // Compact JSON, sorted keys, "/" unescaped, dates as milliseconds since 1970.
    static Bytes signedBytes(const APIEndpointManifest& manifest);
};

// The registrable domain of a host ("api.example.co.uk" gives "example.co.uk"), or nothing.
std::optional<std::string> registrableDomain(const std::string& host);
bool isValidDNSLabel(const std::string& label);

} // namespace korvel
