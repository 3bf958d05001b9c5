/*
 * Holds a tunnel configuration request in two forms. The fetch input uses typed values such as the
 * egress mode and region code; the request body holds the same choices as plain text, ready for
 * encode(). Members added to one form usually need a counterpart in the other.
 */
#pragma once

#include "shared/credentials/DedicatedIPCredentialPair.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/TunnelCoreArtifactRequest.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/models/VPNRegion.h"

#include "platform/json/Json.h"

#include <optional>
#include <string>

namespace korvel {

// The input of a tunnel configuration request, built for each candidate region of a connection attempt.
struct TunnelConfigurationFetchInput {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string tunnelAttemptId;
    std::string platform;
    DedicatedIPEgressMode egressMode = DedicatedIPEgressMode::shared;
    // One optional for the pair, so both halves are present or neither is. The body has two
    // separate optionals and cannot express that rule itself.
    std::optional<DedicatedIPCredentialPair> dedicatedIPCredentialPair;
    std::optional<VPNRegionCode> preferredRegion;
    std::optional<TunnelNetworkProfileRequest> networkProfile;
    std::string reviewSafeClientPublicKey;
    std::optional<std::string> previousNodeId;

    // Compares the attempt id and session token too, so inputs of two attempts differ even for the
    // same region.
    bool operator==(const TunnelConfigurationFetchInput&) const = default;
};

// Body of POST "/v1/tunnel/config". Absent optional members are left out.
struct TunnelConfigurationRequest {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string tunnelAttemptId;
    std::string platform;
    std::string egressMode;
    std::optional<std::string> dedicatedIpCredential;
    std::optional<std::string> dedicatedIpLicenseSecret;
    std::optional<std::string> preferredRegion;
    std::optional<TunnelNetworkProfileRequest> networkProfile;
    std::string reviewSafeClientPublicKey;
    // The two artifact members have no counterpart in the fetch input, so whoever builds the body
    // must supply them.
    std::optional<TunnelCoreArtifactRequest> reviewSafeCoreArtifact;
    std::optional<TunnelCoreArtifactRequest> xrayCoreArtifact;
    std::optional<std::string> previousNodeId;

    JsonValue encode() const;
    bool operator==(const TunnelConfigurationRequest&) const = default;
};

} // namespace korvel
