/*
 * Stops the given profiles one after another and folds the outcomes into one answer. A signed-in
 * owner is only remembered while the loop goes on, so a later failure replaces it: refused, then
 * unknown gives ownerSignedIn, but refused, then unreachable gives failed.
 */
#include "app/vpn/ForeignBlocking.h"

#include "platform/log/Logger.h"
#include "platform/vpn/VPNConnectionError.h"

namespace korvel {

namespace {

const platform::Logger& foreignStopLog()
{
    static const platform::Logger log{"com.korvel.vpn", "VPNController"};
    return log;
}

} // namespace

// Both parameters are taken by value: the coroutine's frame owns them, so the service and the
// loop's reference into the list outlive every wait.
Task<std::optional<ForeignStopRefusal>> stopForeignProfiles(std::shared_ptr<platform::VPNService> service,
                                                            std::vector<std::string> profiles)
{
    using Case = platform::VPNConnectionError::Case;
    std::optional<ForeignStopRefusal> refusal;
    for (const std::string& profile : profiles) {
        try {
            auto stopping = service->stopForeignTunnel(profile);
            co_await stopping;
        } catch (const platform::VPNConnectionError& error) {
            if (error.kind == Case::configurationInvalid)
                continue;
            if (error.kind == Case::notPermitted) {
                refusal = ForeignStopRefusal::ownerSignedIn;
                continue;
            }
            foreignStopLog().error("another user's profile was not stopped: " + error.detail);
            co_return ForeignStopRefusal::failed;
        } catch (const std::exception& error) {
            foreignStopLog().error(std::string("another user's profile was not stopped: ") + error.what());
            co_return ForeignStopRefusal::failed;
        }
    }
    co_return refusal;
}

} // namespace korvel
