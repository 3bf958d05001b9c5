#include "app/store/DiagnosticsExportService.h"

#include "platform/text/Text.h"
#include "shared/models/ServicePlatform.h"
#include "shared/models/TunnelRuntimeIdentity.h"

#include <array>
#include <string_view>

namespace korvel {

namespace {

std::string accessBucket(const std::optional<Entitlement>& entitlement)
{
    if (!entitlement)
        return "unknown";
    switch (entitlement->status) {
    case EntitlementStatus::trialing:
    case EntitlementStatus::active:
        return "available";
    case EntitlementStatus::pastDue:
        return "needs_billing_attention";
    case EntitlementStatus::expired:
    case EntitlementStatus::revoked:
        return "not_available";
    }
    return "unknown";
}

} // namespace

std::string DiagnosticsExportService::locationBucket(const VPNRegion& region)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> buckets{{
        {"JP", "apac"},
        {"SG", "apac"},
        {"AU", "apac"},
        {"US", "americas"},
        {"CA", "americas"},
        {"DE", "europe"},
        {"GB", "europe"},
        {"FR", "europe"},
        {"NL", "europe"},
    }};
    const std::string code = text::uppercased(region.countryCode);
    for (const auto& [country, bucket] : buckets) {
        if (code == country)
            return std::string(bucket);
    }
    return "global";
}

DiagnosticUploadRequest DiagnosticsExportService::reportPayload(const DiagnosticsSnapshot& snapshot)
{
    std::map<std::string, std::string> payload;
    if (const auto& runtime = snapshot.runtimeSnapshot) {
        payload["connection"] = receiptConnectionBucket(*runtime);
        payload["locationBucket"] = receiptLocationBucket(*runtime);
        payload["access"] = receiptAccessBucket(*runtime);
    } else {
        payload["connection"] = normalizedConnectionStatus(snapshot.connectionState, snapshot.connectionState);
        payload["locationBucket"] = locationBucket(snapshot.region);
        payload["access"] = accessBucket(snapshot.entitlement);
    }
    payload["appSurface"] = "customer_requested_report";
    if (const auto& runtime = snapshot.runtimeSnapshot) {
        payload["reconnectAttempt"] = std::to_string(receiptReconnectAttemptBucket(*runtime));
        const auto& counters = runtime->byteCounters;
        const bool traffic =
            counters.packetsIn != 0 || counters.packetsOut != 0 || counters.bytesIn != 0 || counters.bytesOut != 0;
        payload["trafficObserved"] = traffic ? "yes" : "no";
    }
    return DiagnosticUploadRequest{snapshot.accountId, servicePlatform, snapshot.appVersion,
                                   "customer_requested_connection_report", std::move(payload)};
}

} // namespace korvel
