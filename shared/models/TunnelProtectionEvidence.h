#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One protection claim with its evidence.
struct TunnelProtectionEvidenceItem {
    std::string id;
    std::string state;
    bool enforced = false;
    bool customerVisibleClaim = false;
    std::vector<std::string> requiredReleaseEvidence;

    bool operator==(const TunnelProtectionEvidenceItem&) const = default;

    static TunnelProtectionEvidenceItem decode(const JsonValue& json);
    JsonValue encode() const;
};

// Protection claims carried unread with the signed configuration.
struct TunnelProtectionEvidence {
    std::string privacyScope;
    std::string publicClaimLevel;
    std::vector<TunnelProtectionEvidenceItem> items;
    std::vector<std::string> releaseBlockers;

    bool operator==(const TunnelProtectionEvidence&) const = default;

    static TunnelProtectionEvidence decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
