/*
 * Gathers the key, the domain set and the primary host that the manifest verifier is given,
 * starting from the built-in service address and adding the bundle's listed domains.
 */
#include "shared/api/APIEndpointManifestTrust.h"

#include "platform/text/Text.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/api/APIClient.h"
#include "shared/api/APIEndpointManifestVerifier.h"

namespace korvel {

APIEndpointManifestTrust APIEndpointManifestTrust::fromBundle(const platform::Bundle& bundle)
{
    APIEndpointManifestTrust trust;
    trust.publicKeyBase64 = bundle.stringValue(publicKeyInfoKey);
    // If the built-in address yields no URL, the host stays empty and no manifest's first endpoint
    // can match it.
    if (const auto builtIn = canonicalBaseURL(serviceAPIBaseURLText)) {
        trust.requiredPrimaryHost = builtIn->host().value_or("");
        if (const auto domain = registrableDomain(trust.requiredPrimaryHost))
            trust.auditedRegistrableDomains.insert(*domain);
    }
    const JsonValue& info = bundle.infoDictionary();
    if (info.is_object()) {
        const auto listed = info.find(auditedDomainsInfoKey);
        if (listed != info.end() && listed->is_array()) {
            for (const auto& entry : *listed) {
                // Lowercased because registrableDomain returns lowercase and the verifier looks
                // for exact matches.
                if (entry.is_string() && !entry.get_ref<const std::string&>().empty())
                    trust.auditedRegistrableDomains.insert(text::lowercased(entry.get_ref<const std::string&>()));
            }
        }
    }
    return trust;
}

} // namespace korvel
