#pragma once

#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/credentials/DedicatedIPStatus.h"
#include "shared/models/PrivateIPStatus.h"
#include "shared/models/VPNRegion.h"

#include <optional>

namespace korvel {

// Which regions the exit of the next connection lets the person pick: any under shared egress, else only the region
// the chosen dedicated or private address is assigned in (none without an assignment). A view over the exits'
// published egress choice and statuses, which must outlive it; the catalogue reads it without knowing the exits.
class EgressRegionRule {
public:
    EgressRegionRule(const DedicatedIPEgressMode& mode, const std::optional<DedicatedIPStatus>& dedicated,
                     const std::optional<PrivateIPStatus>& privateIP)
        : mode_(mode), dedicated_(dedicated), privateIP_(privateIP)
    {
    }

    // The region a dedicated or private exit address pins; none for shared egress or without an assignment.
    std::optional<VPNRegionCode> pinnedRegion() const;
    bool allows(VPNRegionCode region) const;

private:
    const DedicatedIPEgressMode& mode_;
    const std::optional<DedicatedIPStatus>& dedicated_;
    const std::optional<PrivateIPStatus>& privateIP_;
};

} // namespace korvel
