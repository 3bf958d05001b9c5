#include "shared/models/PrivateIPStatus.h"

#include "platform/text/Text.h"

namespace korvel {

namespace {

bool isDottedIPv4(const std::string& text)
{
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('.', start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part.size() > 3) return false;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
        }
        if (part.size() > 1 && part[0] == '0') return false;
        if (std::stoi(part) > 255) return false;
        ++parts;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts == 4;
}

} // namespace

JsonValue PrivateIPStatusRequest::encode() const
{
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .set("environment", environment)
        .take();
}

PrivateIPAssignment PrivateIPAssignment::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return PrivateIPAssignment{r.optional<std::string>("ipv4"), r.optional<std::string>("paidUntil"),
                               r.required<VPNRegionCode>("region")};
}

JsonValue PrivateIPAssignment::encode() const
{
    return JsonObjectWriter().setIfPresent("ipv4", ipv4).setIfPresent("paidUntil", paidUntil).set("region", region).take();
}

bool PrivateIPStatus::mayUsePrivateEgress(Date at) const
{
    if (schemaVersion != 1 || feature != "private_ip" || productKind != "exclusive_ip" || !baseMembershipRequired) {
        return false;
    }
    if (eligibility != "eligible" || state != "ready" || !assignment) return false;
    if (!assignment->ipv4 || !isDottedIPv4(*assignment->ipv4) || !assignment->paidUntil) return false;
    auto paidUntil = text::parseISO8601(*assignment->paidUntil, text::FractionalSeconds::required);
    return paidUntil && *paidUntil > at;
}

PrivateIPStatus PrivateIPStatus::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    PrivateIPStatus out;
    out.schemaVersion = r.required<std::int64_t>("schemaVersion");
    out.feature = r.required<std::string>("feature");
    out.productKind = r.required<std::string>("productKind");
    out.baseMembershipRequired = r.required<bool>("baseMembershipRequired");
    out.eligibility = r.optional<std::string>("eligibility");
    out.state = r.optional<std::string>("state");
    out.assignment = r.optional<PrivateIPAssignment>("assignment");
    return out;
}

JsonValue PrivateIPStatus::encode() const
{
    return JsonObjectWriter()
        .set("schemaVersion", schemaVersion)
        .set("feature", feature)
        .set("productKind", productKind)
        .set("baseMembershipRequired", baseMembershipRequired)
        .setIfPresent("eligibility", eligibility)
        .setIfPresent("state", state)
        .setIfPresent("assignment", assignment)
        .take();
}

} // namespace korvel
