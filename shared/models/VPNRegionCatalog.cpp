#include "shared/models/VPNRegionCatalog.h"

#include "platform/text/Text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <limits>

namespace korvel {

std::string RegionCatalogRequestPolicyError::errorDescription() const
{
    switch (case_) {
    case Case::invalidAuthenticatedContext:
        return "The account context of the region request is invalid.";
    case Case::invalidPlatform:
        return "The platform of the region request is invalid.";
    }
    return {};
}

namespace {

bool isAscii(std::string_view s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// Ordinal order of the canonically composed forms; UTF-8 byte order equals code point order.
int compareOrdinal(const std::string& a, const std::string& b)
{
    if (isAscii(a) && isAscii(b))
        return a.compare(b);
    return text::nfc(a).compare(text::nfc(b));
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

VPNRegion summary(VPNRegionCode code, const std::vector<const VPNRegion*>& group)
{
    const VPNRegion* representative = group.front();
    for (const VPNRegion* entry : group)
        if (VPNRegionCatalog::precedes(*entry, *representative))
            representative = entry;

    std::optional<std::int64_t> latency;
    std::int64_t nodes = 0;
    std::int64_t available = 0;
    for (const VPNRegion* entry : group) {
        if (entry->status == representative->status && entry->latencyMs)
            latency = latency ? std::min(*latency, *entry->latencyMs) : *entry->latencyMs;
        const std::int64_t capacity = std::max<std::int64_t>(entry->nodeCount.value_or(1), 1);
        // Sums saturate: counts near the 64-bit limit must not wrap into nonsense.
        nodes = saturatingAdd(nodes, capacity);
        if (acceptsNewConnections(entry->status))
            available =
                saturatingAdd(available, std::clamp<std::int64_t>(entry->availableNodeCount.value_or(1), 0, capacity));
    }
    return VPNRegion(code, representative->city, representative->countryCode, representative->status, latency, nodes,
                     available);
}

bool isUnreservedOrAlphanumeric(char32_t c)
{
    if (c == U'-' || c == U'.' || c == U'_' || c == U'~')
        return true;
    switch (text::generalCategory(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

std::optional<std::string> percentEncodedPathComponent(const std::string& value)
{
    if (!text::isValidUtf8(value))
        return std::nullopt;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char32_t c : text::codePoints(value)) {
        const std::string utf8 = text::fromCodePoints(std::u32string_view(&c, 1));
        if (isUnreservedOrAlphanumeric(c)) {
            out += utf8;
            continue;
        }
        for (unsigned char byte : utf8) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

bool isMissing(const std::optional<std::string>& value)
{
    return !value || value->empty();
}

} // namespace

namespace VPNRegionCatalog {

bool precedes(const VPNRegion& a, const VPNRegion& b)
{
    const int wa = statusWeight(a.status);
    const int wb = statusWeight(b.status);
    if (wa != wb)
        return wa < wb;

    if (a.latencyMs.has_value() != b.latencyMs.has_value()) {
        constexpr auto largest = std::numeric_limits<std::int64_t>::max();
        return a.latencyMs.value_or(largest) < b.latencyMs.value_or(largest);
    }
    if (a.latencyMs && *a.latencyMs != *b.latencyMs)
        return *a.latencyMs < *b.latencyMs;

    if (const int city = compareOrdinal(a.city, b.city); city != 0)
        return city < 0;
    return compareOrdinal(a.countryCode, b.countryCode) < 0;
}

std::vector<VPNRegion> selectableRegions(const std::vector<VPNRegion>& entries)
{
    constexpr auto codes = allCases<VPNRegionCode>();
    std::array<std::vector<const VPNRegion*>, codes.size()> groups;
    for (const VPNRegion& entry : entries)
        groups[static_cast<std::size_t>(entry.id)].push_back(&entry);

    std::vector<VPNRegion> out;
    for (VPNRegionCode code : codes) {
        const auto& group = groups[static_cast<std::size_t>(code)];
        if (!group.empty())
            out.push_back(summary(code, group));
    }
    return out;
}

} // namespace VPNRegionCatalog

RegionCatalogRequest regionCatalogRequestPath(const std::optional<std::string>& accountId,
                                              const std::optional<std::string>& deviceId,
                                              const std::optional<std::string>& sessionToken,
                                              const std::optional<std::string>& platform)
{
    if (isMissing(accountId) || isMissing(deviceId) || isMissing(sessionToken))
        return {"/v1/nodes", false};
    const auto encodedAccount = percentEncodedPathComponent(*accountId);
    if (!encodedAccount || encodedAccount->empty())
        throw RegionCatalogRequestPolicyError(RegionCatalogRequestPolicyError::Case::invalidAuthenticatedContext);
    if (!platform || (*platform != "macos" && *platform != "ios"))
        throw RegionCatalogRequestPolicyError(RegionCatalogRequestPolicyError::Case::invalidPlatform);
    return {"/v1/accounts/" + *encodedAccount + "/nodes?platform=" + *platform, true};
}

} // namespace korvel
