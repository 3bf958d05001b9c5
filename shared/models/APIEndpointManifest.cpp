/*
 * Converts endpoint manifests and their signed envelopes to and from JSON, and supplies the
 * lifetime limits and error texts that go with them. Envelope coding hands its date form down to
 * the manifest inside, so one call uses a single form throughout, and reading back needs the form
 * used for writing. Decoding looks at the JSON shape only: it compares no signature, dates or
 * version and doesn't examine the endpoint texts.
 */
#include "shared/models/APIEndpointManifest.h"

namespace korvel {

APIEndpointManifest APIEndpointManifest::decode(const JsonValue& value, JsonDateStrategy dates)
{
    JsonObjectReader reader(value);
    APIEndpointManifest manifest;
    manifest.version = reader.required<std::uint64_t>("version");
    // Dates are looked up by hand because their form depends on the caller's strategy. An absent
    // member and a null one raise different cases, so the two stay distinguishable to whoever
    // catches the error.
    auto readDate = [&](const char* key) {
        const JsonValue* member = reader.find(key);
        if (!member)
            throw DecodingError(DecodingError::Case::keyNotFound, key, "No value for key");
        if (member->is_null())
            throw DecodingError(DecodingError::Case::valueNotFound, key, "Value is null");
        try {
            return decodeDate(*member, dates);
        } catch (const DecodingError& e) {
            // The date decoder isn't given the member's name, so the key is added here.
            throw e.prefixed(key);
        }
    };
    manifest.issuedAt = readDate("issuedAt");
    manifest.expiresAt = readDate("expiresAt");
    manifest.endpoints = reader.required<std::vector<std::string>>("endpoints");
    return manifest;
}

JsonValue APIEndpointManifest::encode(JsonDateStrategy dates) const
{
    JsonValue object = JsonValue::object();
    object["version"] = version;
    object["issuedAt"] = encodeDate(issuedAt, dates);
    object["expiresAt"] = encodeDate(expiresAt, dates);
    object["endpoints"] = encodeJson(endpoints);
    return object;
}

SignedAPIEndpointManifest SignedAPIEndpointManifest::decode(const JsonValue& value, JsonDateStrategy dates)
{
    JsonObjectReader reader(value);
    const JsonValue* manifest = reader.find("manifest");
    if (!manifest)
        throw DecodingError(DecodingError::Case::keyNotFound, "manifest", "No value for key");
    if (manifest->is_null())
        throw DecodingError(DecodingError::Case::valueNotFound, "manifest", "Value is null");
    SignedAPIEndpointManifest envelope;
    try {
        envelope.manifest = APIEndpointManifest::decode(*manifest, dates);
    } catch (const DecodingError& e) {
        // An error from inside the manifest knows only the inner member, such as issuedAt; the
        // prefix adds the envelope's own key.
        throw e.prefixed("manifest");
    }
    envelope.signatureBase64 = reader.required<std::string>("signatureBase64");
    return envelope;
}

JsonValue SignedAPIEndpointManifest::encode(JsonDateStrategy dates) const
{
    JsonValue object = JsonValue::object();
    object["manifest"] = manifest.encode(dates);
    object["signatureBase64"] = signatureBase64;
    return object;
}

// With 86,400 seconds in a day, 30 days make 2,592,000 and 180 days make 15,552,000.
double maximumLifetimeSeconds(APIEndpointManifestLifetimePolicy policy)
{
    switch (policy) {
    case APIEndpointManifestLifetimePolicy::remoteRotation:
        return 2'592'000.0;
    case APIEndpointManifestLifetimePolicy::releaseBoundBootstrapSeed:
        return 15'552'000.0;
    }
    // Reached only by a value outside the enumerators, which gets a limit of zero seconds.
    return 0;
}

std::string APIEndpointManifestError::errorDescription() const
{
    switch (case_) {
    case Case::signingKeyUnavailable:
        return "The endpoint manifest signing key is not configured.";
    case Case::invalidSigningKey:
        return "The endpoint manifest signing key or signature is malformed.";
    case Case::invalidSignature:
        return "The endpoint manifest signature is not valid.";
    case Case::invalidVersion:
        return "The endpoint manifest version is not valid.";
    case Case::rollback:
        return "The endpoint manifest is older than the one already trusted.";
    case Case::invalidLifetime:
        return "The endpoint manifest is outside its validity window.";
    case Case::invalidEndpoint:
        return "The endpoint manifest lists an endpoint that is not allowed.";
    case Case::unauditedDomain:
        return "The endpoint manifest lists a domain that is not audited.";
    case Case::duplicateRegistrableDomain:
        return "The endpoint manifest lists two endpoints on one domain.";
    }
    // Every listed case returns above, so a value outside the enumerators yields empty text.
    return {};
}

} // namespace korvel
