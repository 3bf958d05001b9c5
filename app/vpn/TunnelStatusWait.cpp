#include "app/vpn/TunnelStatusWait.h"

namespace korvel {

Task<void> pauseUntilStatusChange(std::shared_ptr<platform::TunnelProviderSession> connection, Duration pause,
                                  ClockKind kind, CancellationToken token)
{
    if (!connection || !TunnelStatusWait::endsOnStatusChange()) {
        co_await Clocks::shared().sleep(pause, kind, token);
        co_return;
    }
    // The caller looked at the status on this thread just before, and statuses arrive on it too, so none
    // comes in between unseen.
    const CancellationToken early = token.child();
    const QMetaObject::Connection watch =
        QObject::connect(connection.get(), &platform::TunnelProviderSession::statusDidChange, connection.get(),
                         [early] { early.cancel(); });
    std::exception_ptr failure;
    try {
        co_await Clocks::shared().sleep(pause, kind, early);
    } catch (const CancellationError&) {
        // A status came: the pause is over. The caller's own cancellation still counts.
        if (token.isCancelled())
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    QObject::disconnect(watch);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace korvel
