#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/json/Json.h"
#include "platform/types/Date.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

// The signed list of service endpoints. Manifest documents write dates as milliseconds since 1970; a
// record that embeds the envelope passes its own date form.
struct APIEndpointManifest {
    std::uint64_t version = 0;
    Date issuedAt;
    Date expiresAt;
    std::vector<std::string> endpoints;

    static APIEndpointManifest decode(const JsonValue& value,
                                      JsonDateStrategy dates = JsonDateStrategy::millisecondsSince1970);
    JsonValue encode(JsonDateStrategy dates = JsonDateStrategy::millisecondsSince1970) const;

    bool operator==(const APIEndpointManifest&) const = default;
};

struct SignedAPIEndpointManifest {
    APIEndpointManifest manifest;
    std::string signatureBase64; // Ed25519 over the manifest's signed bytes, standard base64

    static SignedAPIEndpointManifest decode(const JsonValue& value,
                                            JsonDateStrategy dates = JsonDateStrategy::millisecondsSince1970);
    JsonValue encode(JsonDateStrategy dates = JsonDateStrategy::millisecondsSince1970) const;

    bool operator==(const SignedAPIEndpointManifest&) const = default;
};

enum class APIEndpointManifestLifetimePolicy {
    remoteRotation,            // at most 30 days from issue to expiry
    releaseBoundBootstrapSeed, // at most 180 days
};

// Longest allowed validity window of a policy, in seconds.
double maximumLifetimeSeconds(APIEndpointManifestLifetimePolicy policy);

class APIEndpointManifestError : public KorvelError {
public:
    enum class Case {
        signingKeyUnavailable,
        invalidSigningKey,
        invalidSignature,
        invalidVersion,
        rollback,
        invalidLifetime,
        invalidEndpoint,
        unauditedDomain,
        duplicateRegistrableDomain,
    };
    explicit APIEndpointManifestError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const APIEndpointManifestError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

} // namespace korvel
