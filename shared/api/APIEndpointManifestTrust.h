#pragma once

#include "platform/bundle/Bundle.h"

#include <optional>
#include <set>
#include <string>

namespace korvel {

// What a signed endpoint manifest is checked against, read from a bundle's information keys. Both deliverables
// carry the same values, so the tunnel host accepts exactly the manifests the application adopted.
struct APIEndpointManifestTrust {
    static constexpr const char* publicKeyInfoKey = "KorvelAPIEndpointManifestPublicKeyBase64";
    static constexpr const char* auditedDomainsInfoKey = "KorvelAPIEndpointManifestAuditedDomains";

    std::optional<std::string> publicKeyBase64; // absent or empty: no manifest can be verified
    std::set<std::string> auditedRegistrableDomains;
    std::string requiredPrimaryHost;

    // The key as written; the audited domains are the registrable domain of the built-in service host plus the
    // listed ones (lowercased; entries that are not text are skipped); the primary host is the built-in one.
    static APIEndpointManifestTrust fromBundle(const platform::Bundle& bundle);
};

} // namespace korvel
