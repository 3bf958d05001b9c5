#pragma once

#include "shared/credentials/DedicatedIPRuntimeRevocation.h"
#include "shared/models/RawValueEnum.h"
#include "shared/models/VPNRegion.h"

#include "platform/json/Json.h"
#include "platform/types/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel {

enum class DedicatedIPAssignmentState { notEntitled, unassigned, provisioning, active, suspended, releasing };
template <> struct RawValues<DedicatedIPAssignmentState> {
    static constexpr std::string_view typeName = "DedicatedIPAssignmentState";
    static constexpr std::pair<DedicatedIPAssignmentState, std::string_view> cases[] = {
        {DedicatedIPAssignmentState::notEntitled, "not_entitled"},
        {DedicatedIPAssignmentState::unassigned, "unassigned"},
        {DedicatedIPAssignmentState::provisioning, "provisioning"},
        {DedicatedIPAssignmentState::active, "active"},
        {DedicatedIPAssignmentState::suspended, "suspended"},
        {DedicatedIPAssignmentState::releasing, "releasing"},
    };
};

// The service's privacy statements for an assignment (machine codes).
struct DedicatedIPPrivacyDisclosure {
    std::string crowdAnonymity;
    std::optional<bool> accountRecoverable;
    std::optional<std::string> allocationLinkage;
    std::optional<std::string> credentialRecovery;
    bool customerDisclosureRequired = false;
    std::optional<bool> zeroKnowledgeClaimed;

    static DedicatedIPPrivacyDisclosure decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPPrivacyDisclosure&) const = default;
};

struct DedicatedIPAssignmentSummary {
    VPNRegionCode region = VPNRegionCode::tokyo;
    std::string city;
    std::string countryCode;

    static DedicatedIPAssignmentSummary decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPAssignmentSummary&) const = default;
};

// Progress of provisioning the dedicated address.
struct DedicatedIPDelivery {
    std::string state;
    std::string stage;
    VPNRegionCode region = VPNRegionCode::tokyo;
    std::optional<std::string> ipv4;
    std::string paidUntil;
    std::optional<std::int64_t> retryAfterSeconds;

    // "provisioning" or "restoring", exactly.
    bool isPreparing() const;

    static DedicatedIPDelivery decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPDelivery&) const = default;
};

// The service's description of the account's dedicated exit address.
struct DedicatedIPStatus {
    std::int64_t schemaVersion = 0;
    std::string feature;
    DedicatedIPAssignmentState state = DedicatedIPAssignmentState::notEntitled;
    bool locationLocked = false;
    DedicatedIPPrivacyDisclosure privacy;
    std::optional<DedicatedIPAssignmentSummary> assignment;
    std::optional<std::string> authorizationExpiresAt;
    std::optional<std::int64_t> credentialGeneration;
    std::optional<bool> replayed;
    std::optional<DedicatedIPRuntimeRevocation> runtimeRevocation;
    std::optional<DedicatedIPDelivery> delivery;

    // The time-free shape check of the credential protocol (schema 2).
    bool conformsToCredentialProtocol() const;
    // conformsToCredentialProtocol and an authorisation that is unexpired now (margin 0).
    bool isValidCredentialProtocolStatus() const;
    bool isValidCredentialProtocolStatus(Date now) const;
    // The status confirms the finished runtime revocation with that id (terminal receipt).
    bool confirmsRuntimeRevocation(std::string_view operationId) const;
    // Whether a tunnel may use the dedicated exit at `now`; callers pass a margin of 15 s.
    bool mayUseDedicatedEgress(Date now, double margin) const;
    bool mayUseDedicatedEgress() const;

    static DedicatedIPStatus decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPStatus&) const = default;
};

} // namespace korvel
