#pragma once

#include "platform/types/Date.h"
#include "platform/url/URL.h"
#include "shared/credentials/PreferenceList.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

namespace platform {
class UserDefaults;
}

// The invitation code of a link opened in the application is kept for 30 days (preferences::pendingReferral) so
// that the claim form opens filled in: {"code": upper-cased code, "expiresAt": seconds since 1970}.
inline constexpr double pendingReferralLifetime = 2'592'000;
inline constexpr const char* referralCodePattern = "^[A-Za-z0-9_-]{4,32}$";

// The web-site hosts an invitation link may name: the service's web site and its www form, lower-cased.
std::vector<std::string> referralLinkHosts();

// Stores the code of an https invitation link (<web host>/r/<code> or /p/<code>) and returns true; any other
// link stores nothing and leaves an earlier code as it was. Percent-escapes in the path are decoded before the
// checks, so an escaped link reads like the plain one.
bool capturePendingReferral(const platform::URL& url, platform::UserDefaults& defaults, Date now);
bool capturePendingReferral(const platform::URL& url); // standard defaults, the wall clock

// The stored code while it is pending and still a valid code; never changes what is stored.
std::optional<std::string> pendingReferralCode(const platform::UserDefaults& defaults, Date now);
std::optional<std::string> pendingReferralCode();

void removePendingReferral(platform::UserDefaults& defaults);

} // namespace korvel
