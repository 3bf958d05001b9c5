#pragma once

#include "platform/errors/KorvelError.h"
#include "shared/models/VPNRegion.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

class RegionCatalogRequestPolicyError : public KorvelError {
public:
    enum class Case { invalidAuthenticatedContext, invalidPlatform };
    explicit RegionCatalogRequestPolicyError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const RegionCatalogRequestPolicyError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

struct RegionCatalogRequest {
    std::string path;
    // Only an authenticated request carries the device and session headers.
    bool authenticated = false;
    bool operator==(const RegionCatalogRequest&) const = default;
};

// "/v1/nodes" without a complete device context; otherwise the account's node list for the platform ("macos" or
// "ios"), with the account ID percent-encoded. Throws RegionCatalogRequestPolicyError.
RegionCatalogRequest regionCatalogRequestPath(const std::optional<std::string>& accountId,
                                              const std::optional<std::string>& deviceId,
                                              const std::optional<std::string>& sessionToken,
                                              const std::optional<std::string>& platform);

// Folds node entries (or region summaries) into one summary per region, in region order.
namespace VPNRegionCatalog {

std::vector<VPNRegion> selectableRegions(const std::vector<VPNRegion>& entries);

// The strict precedence of two entries of one region: status weight, then latency (absent counts as the
// largest 64-bit value), then city and country code by ordinal comparison of their composed forms.
bool precedes(const VPNRegion& a, const VPNRegion& b);

} // namespace VPNRegionCatalog

} // namespace korvel
