#pragma once

#include "platform/url/URL.h"

#include <functional>

class QUrl;

namespace korvel::platform {

// Opens links with the desktop's handler. Only https links are opened, and only through the desktop services,
// never through a shell.
class Workspace {
public:
    // False when the link is not https (or has no host) or the desktop refused it.
    static bool open(const URL& url);
    static bool isOpenable(const URL& url);
    // Replaces the desktop handler (tests); an empty function restores it.
    static void setHandler(std::function<bool(const QUrl&)> handler);
};

} // namespace korvel::platform
