/*
 * Decodes and encodes the private-IP records through member tables and decides whether the private
 * exit may be used. Decoding checks only presence and JSON types, so a document with another
 * schema version or a malformed address still decodes. The judgement falls in mayUsePrivateEgress,
 * which answers false for whatever it cannot confirm.
 */
#include "shared/models/PrivateIPStatus.h"
#include "shared/models/ModelCoding.h"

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
        if (part.empty() || part.size() > 3)
            return false;
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
        }
        // A lone "0" is fine, but "010" is refused, since some address parsers read a leading zero
        // as octal.
        if (part.size() > 1 && part[0] == '0')
            return false;
        // One to three digits are certain by now, so std::stoi can neither throw nor overflow.
        if (std::stoi(part) > 255)
            return false;
        ++parts;
        if (end == std::string::npos)
            break;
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

// The JSON members of PrivateIPAssignment, each named once.
constexpr auto privateIPAssignmentMembers = std::tuple{
    modelcoding::optional("ipv4", &PrivateIPAssignment::ipv4),
    modelcoding::optional("paidUntil", &PrivateIPAssignment::paidUntil),
    modelcoding::required("region", &PrivateIPAssignment::region),
};

PrivateIPAssignment PrivateIPAssignment::decode(const JsonValue& value)
{
    return modelcoding::decodeRecord<PrivateIPAssignment>(value, privateIPAssignmentMembers);
}

JsonValue PrivateIPAssignment::encode() const
{
    return modelcoding::encodeRecord(*this, privateIPAssignmentMembers);
}

bool PrivateIPStatus::mayUsePrivateEgress(Date at) const
{
    if (schemaVersion != 1 || feature != "private_ip" || productKind != "exclusive_ip" || !baseMembershipRequired) {
        return false;
    }
    if (eligibility != "eligible" || state != "ready" || !assignment)
        return false;
    if (!assignment->ipv4 || !isDottedIPv4(*assignment->ipv4) || !assignment->paidUntil)
        return false;
    // The paid term is kept as text, so one that does not parse denies use here instead of failing
    // the decode.
    auto paidUntil = text::parseISO8601(*assignment->paidUntil, text::FractionalSeconds::required);
    // The comparison is strict: at the very instant of paidUntil the right has ended.
    return paidUntil && *paidUntil > at;
}

// The JSON members of PrivateIPStatus, each named once.
constexpr auto privateIPStatusMembers = std::tuple{
    modelcoding::required("schemaVersion", &PrivateIPStatus::schemaVersion),
    modelcoding::required("feature", &PrivateIPStatus::feature),
    modelcoding::required("productKind", &PrivateIPStatus::productKind),
    modelcoding::required("baseMembershipRequired", &PrivateIPStatus::baseMembershipRequired),
    modelcoding::optional("eligibility", &PrivateIPStatus::eligibility),
    modelcoding::optional("state", &PrivateIPStatus::state),
    modelcoding::optional("assignment", &PrivateIPStatus::assignment),
};

PrivateIPStatus PrivateIPStatus::decode(const JsonValue& value)
{
    return modelcoding::decodeRecord<PrivateIPStatus>(value, privateIPStatusMembers);
}

JsonValue PrivateIPStatus::encode() const
{
    return modelcoding::encodeRecord(*this, privateIPStatusMembers);
}

} // namespace korvel
