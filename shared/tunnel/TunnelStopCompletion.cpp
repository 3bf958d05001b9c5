/*
 * Makes a callback single-use by swapping it out of the shared optional under a lock before it is
 * called.
 */
#include "shared/tunnel/TunnelStopCompletion.h"

namespace korvel {

TunnelStopCompletion::TunnelStopCompletion(std::function<void()> callback) : callback_(std::move(callback)) {}

void TunnelStopCompletion::complete()
{
    std::optional<std::function<void()>> taken;
    {
        std::lock_guard guard(lock_);
        taken.swap(callback_);
    }
    // The second test skips an empty std::function, whose call would throw.
    if (taken && *taken)
        (*taken)();
}

} // namespace korvel
