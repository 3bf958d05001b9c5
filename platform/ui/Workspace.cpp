/*
 * Decides which links may leave the application and passes them to a replaceable handler or, when
 * none is set, to Qt's desktop services.
 */
#include "platform/ui/Workspace.h"

#include <QDesktopServices>
#include <QUrl>

#include <mutex>

namespace korvel::platform {

namespace {
std::mutex workspaceHandlerMutex;
std::function<bool(const QUrl&)> workspaceHandlerOverride;
} // namespace

bool Workspace::isOpenable(const URL& url)
{
    const auto host = url.host();
    return url.scheme() == "https" && host && !host->empty();
}

bool Workspace::open(const URL& url)
{
    if (!isOpenable(url))
        return false;
    // StrictMode keeps Qt from repairing malformed text, so a link must satisfy both parsers.
    const QUrl qurl(QString::fromStdString(url.absoluteString()), QUrl::StrictMode);
    if (!qurl.isValid() || qurl.scheme() != QStringLiteral("https"))
        return false;
    std::function<bool(const QUrl&)> handler;
    {
        // Only the copy is made under the lock; the call comes after it, so a handler may itself
        // call setHandler without deadlock.
        std::lock_guard lock(workspaceHandlerMutex);
        handler = workspaceHandlerOverride;
    }
    if (handler)
        return handler(qurl);
    return QDesktopServices::openUrl(qurl);
}

void Workspace::setHandler(std::function<bool(const QUrl&)> handler)
{
    std::lock_guard lock(workspaceHandlerMutex);
    workspaceHandlerOverride = std::move(handler);
}

} // namespace korvel::platform
