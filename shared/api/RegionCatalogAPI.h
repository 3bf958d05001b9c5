#pragma once

#include "shared/api/AccountAccessContext.h"
#include "shared/models/VPNRegion.h"

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The call that fetches the region catalogue.
class RegionCatalogAPI {
public:
    virtual ~RegionCatalogAPI() = default;

    // The account's node list with a complete device session (the public list when the service does not
    // offer it), else the public list; folded into summary regions. Throws RegionCatalogRequestPolicyError.
    virtual Task<std::vector<VPNRegion>> fetchRegions(std::optional<AccountAccessContext> context,
                                                      std::optional<std::string> platform,
                                                      CancellationToken token = {}) = 0;
};

} // namespace korvel
