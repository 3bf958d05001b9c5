#pragma once

#include "platform/url/URL.h"

#include <functional>

namespace korvel::platform {

// The desktop's stand-in for the system share control: hands one link, with no subject and no message, to the
// user's mail composer through the desktop services (never a shell).
class SharingService {
public:
    static bool share(const URL& url);
    // Replaces the desktop hand-over (tests); an empty function restores it.
    static void setHandler(std::function<bool(const URL&)> handler);
};

} // namespace korvel::platform
