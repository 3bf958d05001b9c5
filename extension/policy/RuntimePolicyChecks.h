#pragma once

#include "extension/core/TunnelCoreError.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Small checks shared by the runtime policy and Xray validators.
namespace korvel::policycheck {

[[noreturn]] inline void reject(const char* reason)
{
    throw TunnelCoreError::runtimePolicyRejected(reason);
}

inline void require(bool condition, const char* reason)
{
    if (!condition)
        reject(reason);
}

inline bool isHexDigit(char c, bool allowUpper)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (allowUpper && c >= 'A' && c <= 'F');
}

// The review-safe WireGuard releases the tunnel host runs: a commercial SDK, the reviewed open-source WireGuard,
// or the project's own core as its build writes the manifest (core/CMakeLists.txt). A configuration must name
// the installed release exactly, so without the last no configuration could run the core this build ships. Its
// source "korvelVPN core/" (the folder it comes from, trailing "/" included) is compared exactly, never trimmed:
// the release digest covers it, and writing it another way would stop configurations issued for installed
// manifests from matching.
inline bool isAcceptedReviewSafeRelease(std::string_view source, std::string_view license)
{
    return (source == "commercial-sdk" && license == "commercial") ||
           (source == "reviewed-oss-wireguard" && license == "BSD-3-Clause") ||
           (source == "korvelVPN core/" && license == "Proprietary");
}

// "^[a-f0-9]{64}$"
inline bool isLowerHexDigest(std::string_view s)
{
    return text::isLowerHex(s, 64);
}

// "^[a-f0-9]{64}$" searched ignoring case.
inline bool isHexDigestIgnoringCase(std::string_view s)
{
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return isHexDigit(c, true); });
}

inline bool contains(const std::vector<std::string>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

inline bool containsAll(const std::vector<std::string>& list, std::initializer_list<std::string_view> values)
{
    return std::all_of(values.begin(), values.end(), [&](std::string_view v) { return contains(list, v); });
}

inline bool isOneOf(std::string_view value, std::initializer_list<std::string_view> values)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

inline bool equalsList(const std::vector<std::string>& list, std::initializer_list<std::string_view> values)
{
    return std::equal(list.begin(), list.end(), values.begin(), values.end());
}

// Same length, no repeated entry in either, the same members in any order.
inline bool matchesAsSets(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    if (a.size() != b.size())
        return false;
    std::set<std::string_view> sa(a.begin(), a.end());
    std::set<std::string_view> sb(b.begin(), b.end());
    return sa.size() == a.size() && sb.size() == b.size() && sa == sb;
}

inline bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    return std::set<std::string_view>(a.begin(), a.end()) == std::set<std::string_view>(b.begin(), b.end());
}

} // namespace korvel::policycheck
