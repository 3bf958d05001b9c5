#pragma once

#include "shared/credentials/DedicatedIPCredentialOperation.h"
#include "shared/credentials/DedicatedIPCredentialPair.h"
#include "shared/credentials/DedicatedIPCredentialScope.h"
#include "shared/models/VPNRegion.h"

#include "platform/json/Json.h"
#include "platform/types/Date.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// A pending device-access recovery: the request key its request carries.
struct DedicatedIPDeviceRecovery {
    std::string requestKey;

    static DedicatedIPDeviceRecovery decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPDeviceRecovery&) const = default;
};

// The device's whole dedicated-IP credential state for one scope, as kept in the keychain.
struct DedicatedIPCredentialBundle {
    std::int64_t version = 1;
    std::uint64_t generation = 0;
    std::string scopeDigest;
    DedicatedIPCredentialPair pair;
    std::optional<VPNRegionCode> region;
    std::optional<std::int64_t> credentialGeneration;
    std::optional<std::string> authorizationExpiresAt;
    std::optional<DedicatedIPCredentialOperation> operation;
    std::optional<DedicatedIPDeviceRecovery> deviceRecovery;

    // Version 1 and the scope's digest; checks nothing.
    static DedicatedIPCredentialBundle make(std::uint64_t generation, const DedicatedIPCredentialScope& scope,
                                            DedicatedIPCredentialPair pair, std::optional<VPNRegionCode> region,
                                            std::optional<std::int64_t> credentialGeneration,
                                            std::optional<std::string> authorizationExpiresAt,
                                            std::optional<DedicatedIPCredentialOperation> operation,
                                            std::optional<DedicatedIPDeviceRecovery> deviceRecovery);

    // The successor: generation + 1; pair, region, credential generation and expiry replaced when given;
    // the operation set to exactly the given one (absent clears it); scope and recovery kept.
    DedicatedIPCredentialBundle replacing(std::optional<DedicatedIPCredentialPair> pair = std::nullopt,
                                          std::optional<VPNRegionCode> region = std::nullopt,
                                          std::optional<std::int64_t> credentialGeneration = std::nullopt,
                                          std::optional<std::string> authorizationExpiresAt = std::nullopt,
                                          std::optional<DedicatedIPCredentialOperation> operation = std::nullopt) const;

    // The region, else the pending operation's region.
    std::optional<VPNRegionCode> recoveryRegion() const;
    bool isValid(const std::string& forScopeDigest) const;
    // An authorised credential, nothing pending, and an authorisation inside the accepted window.
    bool isUsable(Date now, double margin) const;

    static DedicatedIPCredentialBundle decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPCredentialBundle&) const = default;
};

} // namespace korvel
