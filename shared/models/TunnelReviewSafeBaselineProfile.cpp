#include "shared/models/TunnelReviewSafeBaselineProfile.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelReviewSafeEndpoint TunnelReviewSafeEndpoint::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelReviewSafeEndpoint out;
    out.host = r.required<std::string>("host");
    out.port = r.required<std::int64_t>("port");
    out.source = r.required<std::string>("source");
    return out;
}

JsonValue TunnelReviewSafeEndpoint::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("host", host);
    w.set("port", port);
    w.set("source", source);
    return w.take();
}

TunnelReviewSafePeer TunnelReviewSafePeer::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelReviewSafePeer out;
    out.publicKey = r.optional<std::string>("publicKey");
    out.allowedIps = r.required<std::vector<std::string>>("allowedIps");
    out.persistentKeepaliveSeconds = r.required<std::int64_t>("persistentKeepaliveSeconds");
    out.serverPeerRegistration = r.required<std::string>("serverPeerRegistration");
    return out;
}

JsonValue TunnelReviewSafePeer::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.setIfPresent("publicKey", publicKey);
    w.set("allowedIps", allowedIps);
    w.set("persistentKeepaliveSeconds", persistentKeepaliveSeconds);
    w.set("serverPeerRegistration", serverPeerRegistration);
    return w.take();
}

TunnelReviewSafePrivacy TunnelReviewSafePrivacy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelReviewSafePrivacy out;
    out.clientPrivateKeyVisibility = r.required<std::string>("clientPrivateKeyVisibility");
    out.sourceIpRetention = r.required<std::string>("sourceIpRetention");
    out.dnsQueryRetention = r.required<std::string>("dnsQueryRetention");
    out.activityLogging = r.required<std::string>("activityLogging");
    return out;
}

JsonValue TunnelReviewSafePrivacy::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.set("clientPrivateKeyVisibility", clientPrivateKeyVisibility);
    w.set("sourceIpRetention", sourceIpRetention);
    w.set("dnsQueryRetention", dnsQueryRetention);
    w.set("activityLogging", activityLogging);
    return w.take();
}

TunnelReviewSafeProductionEvidence TunnelReviewSafeProductionEvidence::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelReviewSafeProductionEvidence out;
    out.appStoreDistributionRights = r.required<std::string>("appStoreDistributionRights");
    out.packetCallbackApi = r.required<std::string>("packetCallbackApi");
    out.appleTeamSignature = r.required<std::string>("appleTeamSignature");
    out.noPostReviewCoreSwap = r.required<bool>("noPostReviewCoreSwap");
    return out;
}

JsonValue TunnelReviewSafeProductionEvidence::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.set("appStoreDistributionRights", appStoreDistributionRights);
    w.set("packetCallbackApi", packetCallbackApi);
    w.set("appleTeamSignature", appleTeamSignature);
    w.set("noPostReviewCoreSwap", noPostReviewCoreSwap);
    return w.take();
}

TunnelReviewSafeBaselineProfile TunnelReviewSafeBaselineProfile::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelReviewSafeBaselineProfile out;
    out.id = r.required<std::string>("id");
    out.laneId = r.required<std::string>("laneId");
    out.transport = r.required<std::string>("transport");
    out.status = r.required<std::string>("status");
    out.activation = r.required<std::string>("activation");
    out.artifactRequirement = r.required<std::string>("artifactRequirement");
    out.endpoint = r.required<TunnelReviewSafeEndpoint>("endpoint");
    out.interface = r.required<TunnelReviewSafeInterface>("interface");
    out.peer = r.required<TunnelReviewSafePeer>("peer");
    out.privacy = r.required<TunnelReviewSafePrivacy>("privacy");
    out.productionEvidence = r.required<TunnelReviewSafeProductionEvidence>("productionEvidence");
    return out;
}

JsonValue TunnelReviewSafeBaselineProfile::encode() const
{
    modelcoding::ObjectWriter w(11);
    w.set("id", id);
    w.set("laneId", laneId);
    w.set("transport", transport);
    w.set("status", status);
    w.set("activation", activation);
    w.set("artifactRequirement", artifactRequirement);
    w.set("endpoint", endpoint);
    w.set("interface", interface);
    w.set("peer", peer);
    w.set("privacy", privacy);
    w.set("productionEvidence", productionEvidence);
    return w.take();
}

namespace {

constexpr std::pair<TunnelReviewSafeInterface::CodingKey, std::string_view> interfaceKeys[] = {
    {TunnelReviewSafeInterface::CodingKey::address, "address"},
    {TunnelReviewSafeInterface::CodingKey::clientAddress, "clientAddress"},
    {TunnelReviewSafeInterface::CodingKey::leaseExpiresAt, "leaseExpiresAt"},
    {TunnelReviewSafeInterface::CodingKey::peerRevision, "peerRevision"},
    {TunnelReviewSafeInterface::CodingKey::peerReady, "peerReady"},
    {TunnelReviewSafeInterface::CodingKey::dns, "dns"},
    {TunnelReviewSafeInterface::CodingKey::mtu, "mtu"},
    {TunnelReviewSafeInterface::CodingKey::privateKey, "privateKey"},
};

template <class T>
void writeKept(modelcoding::ObjectWriter& w, std::string_view key, bool wasPresent, const std::optional<T>& value)
{
    if (wasPresent)
        w.setOrNull(key, value);
}

} // namespace

std::string_view TunnelReviewSafeInterface::keyText(CodingKey key)
{
    for (const auto& [k, text] : interfaceKeys)
        if (k == key)
            return text;
    return {};
}

std::optional<TunnelReviewSafeInterface::CodingKey> TunnelReviewSafeInterface::codingKey(std::string_view text)
{
    for (const auto& [k, candidate] : interfaceKeys)
        if (candidate == text)
            return k;
    return std::nullopt;
}

TunnelReviewSafeInterface TunnelReviewSafeInterface::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelReviewSafeInterface out;
    out.address = r.required<std::string>("address");
    out.clientAddressWasPresent = r.contains("clientAddress");
    out.leaseExpiresAtWasPresent = r.contains("leaseExpiresAt");
    out.peerRevisionWasPresent = r.contains("peerRevision");
    out.peerReadyWasPresent = r.contains("peerReady");
    out.clientAddress = r.optional<std::string>("clientAddress");
    out.leaseExpiresAt = r.optional<std::string>("leaseExpiresAt");
    out.peerRevision = r.optional<std::string>("peerRevision");
    out.peerReady = r.optional<bool>("peerReady");
    out.dns = r.required<std::string>("dns");
    out.mtu = r.required<std::int64_t>("mtu");
    out.privateKey = r.required<std::string>("privateKey");
    return out;
}

JsonValue TunnelReviewSafeInterface::encode() const
{
    modelcoding::ObjectWriter w(8);
    w.set("address", address);
    writeKept(w, "clientAddress", clientAddressWasPresent, clientAddress);
    writeKept(w, "leaseExpiresAt", leaseExpiresAtWasPresent, leaseExpiresAt);
    writeKept(w, "peerRevision", peerRevisionWasPresent, peerRevision);
    writeKept(w, "peerReady", peerReadyWasPresent, peerReady);
    w.set("dns", dns).set("mtu", mtu).set("privateKey", privateKey);
    return w.take();
}

} // namespace korvel
