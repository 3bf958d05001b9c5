/*
 * Turns the published egress mode and address statuses into a region limit; nothing is cached, so
 * each call reads the current values.
 */
#include "app/store/EgressRegionRule.h"

namespace korvel {

std::optional<VPNRegionCode> EgressRegionRule::pinnedRegion() const
{
    switch (mode_) {
    case DedicatedIPEgressMode::shared:
        return std::nullopt;
    case DedicatedIPEgressMode::dedicated:
        if (dedicated_ && dedicated_->assignment)
            return dedicated_->assignment->region;
        return std::nullopt;
    case DedicatedIPEgressMode::privateIP:
        if (privateIP_ && privateIP_->assignment)
            return privateIP_->assignment->region;
        return std::nullopt;
    }
    return std::nullopt;
}

bool EgressRegionRule::allows(VPNRegionCode region) const
{
    // Shared needs its own answer: pinnedRegion() is also empty for a missing assignment, and that
    // allows no region.
    if (mode_ == DedicatedIPEgressMode::shared)
        return true;
    auto pinned = pinnedRegion();
    return pinned && *pinned == region;
}

} // namespace korvel
