/*
 * Keeps foreignBlocking in step with the profiles the platform reports and runs the stop of those
 * profiles. Both methods change a copy of the whole value and write it back in one assignment, so
 * a half-changed state is not seen.
 */
#include "app/vpn/VPNController.h"

#include <QPointer>

namespace korvel {

void VPNController::followForeignBlocking()
{
    auto profiles = platform_.vpn->foreignBlockingProfiles();
    // An unchanged list leaves early, so the refusal of an earlier stop stays until the list
    // really differs.
    if (profiles == foreignBlocking->profiles)
        return;
    ForeignBlocking next = foreignBlocking;
    next.profiles = std::move(profiles);
    next.refusal.reset();
    writable(foreignBlocking) = std::move(next);
}

Task<void> VPNController::stopForeignBlockingProfiles()
{
    if (foreignBlocking->stopping || foreignBlocking->profiles.empty())
        co_return;
    ForeignBlocking started = foreignBlocking;
    started.stopping = true;
    started.refusal.reset();
    writable(foreignBlocking) = started;
    QPointer<VPNController> self(this);
    auto stopping = stopForeignProfiles(platform_.vpn, started.profiles);
    const auto refusal = co_await stopping;
    // The controller may be destroyed during the wait, so its members are touched only after this
    // check.
    if (!self)
        co_return;
    // The host's answer has brought the list that follows the stop meanwhile.
    ForeignBlocking ended = foreignBlocking;
    ended.stopping = false;
    // With no profile left, the refusal has nothing to refer to and is dropped.
    ended.refusal = ended.profiles.empty() ? std::nullopt : refusal;
    writable(foreignBlocking) = std::move(ended);
}

} // namespace korvel
