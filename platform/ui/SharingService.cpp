/*
 * Shares a link through a replaceable handler or, without one, by opening a mailto address with
 * the link as its body.
 */
#include "platform/ui/SharingService.h"

#include <QDesktopServices>
#include <QUrl>

#include <mutex>

namespace korvel::platform {

namespace {

std::mutex handlerMutex;
std::function<bool(const URL&)> handlerOverride;

} // namespace

bool SharingService::share(const URL& url)
{
    std::function<bool(const URL&)> handler;
    {
        // Copied under the lock and called outside it, so a handler may itself call setHandler.
        std::lock_guard lock(handlerMutex);
        handler = handlerOverride;
    }
    if (handler)
        return handler(url);
    // Encoding keeps an & in the link from ending the body.
    const std::string mail = "mailto:?body=" + percentEncode(url.absoluteString(), URLCharacterSet::unreserved);
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(mail), QUrl::StrictMode));
}

void SharingService::setHandler(std::function<bool(const URL&)> handler)
{
    std::lock_guard lock(handlerMutex);
    handlerOverride = std::move(handler);
}

} // namespace korvel::platform
