/*
 * Keeps one invitation code from an opened link until it expires or is removed. Capture checks
 * scheme, host, path shape and code in turn and writes only after the last check, so a refused
 * link changes nothing. Reading trusts none of the stored entry: each field's presence and type is
 * checked, then the expiry, then the code's pattern. Capture, reading and removal share one
 * preference key.
 */
#include "app/referral/PendingReferral.h"

#include "app/copy/ServiceWebsite.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/text/Text.h"

#include <algorithm>

namespace korvel {

namespace {

bool isReferralCode(const std::string& code)
{
    // The pattern admits ASCII only; the length check keeps the regular expression off long input.
    return code.size() <= 32 && text::matchesWholeRegex(code, referralCodePattern);
}

// Splits on "/" and drops empty pieces: "/r//AB12/" gives "r" and "AB12", so doubled or trailing
// slashes do not change the count.
std::vector<std::string> nonEmptySegments(const std::string& path)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    // A start equal to the size is still allowed; the search then finds nothing, the piece is
    // empty and the next start ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

} // namespace

std::vector<std::string> referralLinkHosts()
{
    const std::string host = text::asciiLowercased(serviceWebsiteRoot().host().value_or(""));
    const std::string bare = host.starts_with("www.") ? host.substr(4) : host;
    return {bare, "www." + bare};
}

bool capturePendingReferral(const platform::URL& url, platform::UserDefaults& defaults, Date now)
{
    if (url.scheme() != "https")
        return false;
    const std::string host = text::asciiLowercased(url.host().value_or(""));
    const auto hosts = referralLinkHosts();
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
        return false;
    const auto segments = nonEmptySegments(url.path());
    // Exactly two segments: "/r/AB12/" passes, "/r/AB12/x" does not. The first one is compared
    // with its case.
    if (segments.size() != 2)
        return false;
    if (segments[0] != "r" && segments[0] != "p")
        return false;
    if (!isReferralCode(segments[1]))
        return false;
    // Writing replaces an earlier entry, so opening the same link again restarts the lifetime.
    platform::DefaultsDictionary entry{
        {"code", platform::DefaultsValue{text::uppercased(segments[1])}},
        {"expiresAt", platform::DefaultsValue{now.timeIntervalSince1970() + pendingReferralLifetime}}};
    defaults.set(preferences::pendingReferral.key, platform::DefaultsValue{std::move(entry)});
    return true;
}

bool capturePendingReferral(const platform::URL& url)
{
    return capturePendingReferral(url, platform::UserDefaults::standard(), Clocks::shared().wallNow());
}

std::optional<std::string> pendingReferralCode(const platform::UserDefaults& defaults, Date now)
{
    const auto stored = defaults.object(preferences::pendingReferral.key);
    if (!stored)
        return std::nullopt;
    const auto* entry = std::get_if<platform::DefaultsDictionary>(&stored->value);
    if (!entry)
        return std::nullopt;
    const auto expires = entry->find("expiresAt");
    if (expires == entry->end())
        return std::nullopt;
    // The expiry is accepted as either numeric type; any other type makes the whole entry
    // unreadable.
    double expiresAt = 0;
    if (const auto* d = std::get_if<double>(&expires->second.value))
        expiresAt = *d;
    else if (const auto* i = std::get_if<std::int64_t>(&expires->second.value))
        expiresAt = double(*i);
    else
        return std::nullopt;
    // The code is gone at the exact moment of expiry. The negated form also turns a NaN expiry
    // into an expired one, which a plain ">=" test would let through.
    if (!(now.timeIntervalSince1970() < expiresAt))
        return std::nullopt;
    const auto code = entry->find("code");
    if (code == entry->end())
        return std::nullopt;
    const auto* text = std::get_if<std::string>(&code->second.value);
    // The preferences file can be edited by hand: what fills the claim form must still be a code.
    if (!text || !isReferralCode(*text))
        return std::nullopt;
    return *text;
}

std::optional<std::string> pendingReferralCode()
{
    return pendingReferralCode(platform::UserDefaults::standard(), Clocks::shared().wallNow());
}

void removePendingReferral(platform::UserDefaults& defaults)
{
    defaults.removeObject(preferences::pendingReferral.key);
}

} // namespace korvel
