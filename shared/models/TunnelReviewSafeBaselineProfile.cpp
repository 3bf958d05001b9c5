#include "shared/models/TunnelReviewSafeBaselineProfile.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelReviewSafeEndpoint, each named once.
constexpr auto tunnelReviewSafeEndpointMembers = std::tuple{
    modelcoding::required("host", &TunnelReviewSafeEndpoint::host),
    modelcoding::required("port", &TunnelReviewSafeEndpoint::port),
    modelcoding::required("source", &TunnelReviewSafeEndpoint::source),
};

TunnelReviewSafeEndpoint TunnelReviewSafeEndpoint::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelReviewSafeEndpoint>(json, tunnelReviewSafeEndpointMembers);
}

JsonValue TunnelReviewSafeEndpoint::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelReviewSafeEndpointMembers);
}

// The JSON members of TunnelReviewSafePeer, each named once.
constexpr auto tunnelReviewSafePeerMembers = std::tuple{
    modelcoding::optional("publicKey", &TunnelReviewSafePeer::publicKey),
    modelcoding::required("allowedIps", &TunnelReviewSafePeer::allowedIps),
    modelcoding::required("persistentKeepaliveSeconds", &TunnelReviewSafePeer::persistentKeepaliveSeconds),
    modelcoding::required("serverPeerRegistration", &TunnelReviewSafePeer::serverPeerRegistration),
};

TunnelReviewSafePeer TunnelReviewSafePeer::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelReviewSafePeer>(json, tunnelReviewSafePeerMembers);
}

JsonValue TunnelReviewSafePeer::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelReviewSafePeerMembers);
}

// The JSON members of TunnelReviewSafePrivacy, each named once.
constexpr auto tunnelReviewSafePrivacyMembers = std::tuple{
    modelcoding::required("clientPrivateKeyVisibility", &TunnelReviewSafePrivacy::clientPrivateKeyVisibility),
    modelcoding::required("sourceIpRetention", &TunnelReviewSafePrivacy::sourceIpRetention),
    modelcoding::required("dnsQueryRetention", &TunnelReviewSafePrivacy::dnsQueryRetention),
    modelcoding::required("activityLogging", &TunnelReviewSafePrivacy::activityLogging),
};

TunnelReviewSafePrivacy TunnelReviewSafePrivacy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelReviewSafePrivacy>(json, tunnelReviewSafePrivacyMembers);
}

JsonValue TunnelReviewSafePrivacy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelReviewSafePrivacyMembers);
}

// The JSON members of TunnelReviewSafeProductionEvidence, each named once.
constexpr auto tunnelReviewSafeProductionEvidenceMembers = std::tuple{
    modelcoding::required("appStoreDistributionRights",
                          &TunnelReviewSafeProductionEvidence::appStoreDistributionRights),
    modelcoding::required("packetCallbackApi", &TunnelReviewSafeProductionEvidence::packetCallbackApi),
    modelcoding::required("appleTeamSignature", &TunnelReviewSafeProductionEvidence::appleTeamSignature),
    modelcoding::required("noPostReviewCoreSwap", &TunnelReviewSafeProductionEvidence::noPostReviewCoreSwap),
};

TunnelReviewSafeProductionEvidence TunnelReviewSafeProductionEvidence::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelReviewSafeProductionEvidence>(json,
                                                                         tunnelReviewSafeProductionEvidenceMembers);
}

JsonValue TunnelReviewSafeProductionEvidence::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelReviewSafeProductionEvidenceMembers);
}

// The JSON members of TunnelReviewSafeBaselineProfile, each named once.
constexpr auto tunnelReviewSafeBaselineProfileMembers = std::tuple{
    modelcoding::required("id", &TunnelReviewSafeBaselineProfile::id),
    modelcoding::required("laneId", &TunnelReviewSafeBaselineProfile::laneId),
    modelcoding::required("transport", &TunnelReviewSafeBaselineProfile::transport),
    modelcoding::required("status", &TunnelReviewSafeBaselineProfile::status),
    modelcoding::required("activation", &TunnelReviewSafeBaselineProfile::activation),
    modelcoding::required("artifactRequirement", &TunnelReviewSafeBaselineProfile::artifactRequirement),
    modelcoding::required("endpoint", &TunnelReviewSafeBaselineProfile::endpoint),
    modelcoding::required("interface", &TunnelReviewSafeBaselineProfile::interface),
    modelcoding::required("peer", &TunnelReviewSafeBaselineProfile::peer),
    modelcoding::required("privacy", &TunnelReviewSafeBaselineProfile::privacy),
    modelcoding::required("productionEvidence", &TunnelReviewSafeBaselineProfile::productionEvidence),
};

TunnelReviewSafeBaselineProfile TunnelReviewSafeBaselineProfile::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelReviewSafeBaselineProfile>(json, tunnelReviewSafeBaselineProfileMembers);
}

JsonValue TunnelReviewSafeBaselineProfile::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelReviewSafeBaselineProfileMembers);
}

// The JSON members of TunnelReviewSafeInterface, each named once, in the order of its coding keys.
constexpr auto tunnelReviewSafeInterfaceMembers = std::tuple{
    modelcoding::required("address", &TunnelReviewSafeInterface::address),
    modelcoding::optionalKeepingPresence("clientAddress", &TunnelReviewSafeInterface::clientAddress,
                                         &TunnelReviewSafeInterface::clientAddressWasPresent),
    modelcoding::optionalKeepingPresence("leaseExpiresAt", &TunnelReviewSafeInterface::leaseExpiresAt,
                                         &TunnelReviewSafeInterface::leaseExpiresAtWasPresent),
    modelcoding::optionalKeepingPresence("peerRevision", &TunnelReviewSafeInterface::peerRevision,
                                         &TunnelReviewSafeInterface::peerRevisionWasPresent),
    modelcoding::optionalKeepingPresence("peerReady", &TunnelReviewSafeInterface::peerReady,
                                         &TunnelReviewSafeInterface::peerReadyWasPresent),
    modelcoding::required("dns", &TunnelReviewSafeInterface::dns),
    modelcoding::required("mtu", &TunnelReviewSafeInterface::mtu),
    modelcoding::required("privateKey", &TunnelReviewSafeInterface::privateKey),
};
constexpr auto interfaceKeys = modelcoding::memberKeys(tunnelReviewSafeInterfaceMembers);
static_assert(interfaceKeys.size() == std::size_t(TunnelReviewSafeInterface::CodingKey::privateKey) + 1);

std::string_view TunnelReviewSafeInterface::keyText(CodingKey key)
{
    const auto index = std::size_t(key);
    return index < interfaceKeys.size() ? interfaceKeys[index] : std::string_view();
}

std::optional<TunnelReviewSafeInterface::CodingKey> TunnelReviewSafeInterface::codingKey(std::string_view text)
{
    for (std::size_t index = 0; index < interfaceKeys.size(); ++index) {
        if (interfaceKeys[index] == text)
            return CodingKey(index);
    }
    return std::nullopt;
}

TunnelReviewSafeInterface TunnelReviewSafeInterface::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelReviewSafeInterface>(json, tunnelReviewSafeInterfaceMembers);
}

JsonValue TunnelReviewSafeInterface::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelReviewSafeInterfaceMembers);
}

} // namespace korvel
