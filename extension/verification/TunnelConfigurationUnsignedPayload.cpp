/*
 * Builds the canonical JSON that the configuration's signature and local digest are computed over.
 * One member list serves two routes: encode fills a JSON value from the copied payload, while the
 * text and byte functions write straight from the configuration. The verifier first registers the
 * common sections in a cache, then passes that cache to the runtime policy check and the text
 * function, so both can reuse the same section texts.
 */
#include "extension/verification/TunnelConfigurationUnsignedPayload.h"

namespace korvel {

// Copies every member, so the payload does not depend on the configuration staying alive. A member
// added here also has to join the list below, or encode leaves it out.
TunnelConfigurationUnsignedPayload::TunnelConfigurationUnsignedPayload(const TunnelConfiguration& c)
    : sessionId(c.sessionId), core(c.core), coreVersion(c.coreVersion), nodeId(c.nodeId), region(c.region),
      city(c.city), countryCode(c.countryCode), protocolName(c.protocol), expiresAt(c.expiresAt),
      coreArtifact(c.coreArtifact), laneArtifacts(c.laneArtifacts), xray(c.xray), dns(c.dns), dnsPolicy(c.dnsPolicy),
      routePolicy(c.routePolicy), fallbacks(c.fallbacks), runtimeLane(c.runtimeLane),
      reviewSafeBaseline(c.reviewSafeBaseline), connectionStrategy(c.connectionStrategy),
      resiliencePolicy(c.resiliencePolicy), privacyPolicy(c.privacyPolicy), protectionEvidence(c.protectionEvidence),
      corePlan(c.corePlan), selectedRuntime(c.selectedRuntime), dataPlanePolicy(c.dataPlanePolicy),
      nodeSelectionPolicy(c.nodeSelectionPolicy), coreProfile(c.coreProfile)
{
}

namespace {

// One member list for the payload record and for writing straight from a configuration, which skips the copy.
template <class Writer, class Source>
void writeUnsignedPayloadMembers(Writer& w, const Source& s, const std::string& protocolName)
{
    // The key names are part of the signed bytes: renaming, adding or dropping one changes the
    // text, and signatures made over the former text stop verifying. The protocol comes as its own
    // argument because the two sources name it differently, protocolName in the payload and
    // protocol in the configuration.
    w.set("sessionId", s.sessionId)
        .set("core", s.core)
        .set("coreVersion", s.coreVersion)
        .set("nodeId", s.nodeId)
        .set("region", s.region)
        .set("city", s.city)
        .set("countryCode", s.countryCode)
        .set("protocol", protocolName)
        .set("expiresAt", s.expiresAt)
        .set("coreArtifact", s.coreArtifact)
        .set("laneArtifacts", s.laneArtifacts)
        .set("xray", s.xray)
        .set("dns", s.dns)
        .set("dnsPolicy", s.dnsPolicy)
        .set("routePolicy", s.routePolicy)
        .set("fallbacks", s.fallbacks)
        .set("runtimeLane", s.runtimeLane)
        .set("reviewSafeBaseline", s.reviewSafeBaseline)
        .set("connectionStrategy", s.connectionStrategy)
        .set("resiliencePolicy", s.resiliencePolicy)
        .set("privacyPolicy", s.privacyPolicy)
        .set("protectionEvidence", s.protectionEvidence)
        .set("corePlan", s.corePlan)
        .set("selectedRuntime", s.selectedRuntime)
        .set("dataPlanePolicy", s.dataPlanePolicy)
        .set("nodeSelectionPolicy", s.nodeSelectionPolicy)
        .set("coreProfile", s.coreProfile);
}

} // namespace

JsonValue TunnelConfigurationUnsignedPayload::encode() const
{
    JsonObjectWriter w;
    writeUnsignedPayloadMembers(w, *this, protocolName);
    return w.take();
}

std::string canonicalUnsignedPayloadText(const TunnelConfiguration& configuration, CanonicalTextCache* cache)
{
    CanonicalJsonObjectWriter w(cache);
    writeUnsignedPayloadMembers(w, configuration, configuration.protocol);
    std::string text;
    // A starting capacity of 32 KiB, not a limit: it spares repeated regrowth, and a longer text
    // still grows the string.
    text.reserve(32 * 1024);
    w.appendTo(text);
    return text;
}

Bytes canonicalUnsignedPayloadData(const TunnelConfiguration& configuration)
{
    // Without a cache each section is written afresh, which suits a caller that needs the bytes
    // once.
    return bytesFromString(canonicalUnsignedPayloadText(configuration, nullptr));
}

void shareCanonicalSections(CanonicalTextCache& cache, const TunnelConfiguration& c)
{
    // The data-plane runtime digest covers these sections of the payload, the flexible-port one the fallback's
    // runtime profile.
    cache.share(c.selectedRuntime);
    cache.share(c.coreProfile);
    cache.share(c.xray);
    cache.share(c.reviewSafeBaseline);
    cache.share(c.dnsPolicy);
    cache.share(c.routePolicy);
    // Both the fallback and its runtime profile are optional, so the tests have to come in this
    // order before the dereference.
    if (c.dataPlanePolicy.fallback && c.dataPlanePolicy.fallback->runtimeProfile)
        cache.share(*c.dataPlanePolicy.fallback->runtimeProfile);
}

} // namespace korvel
