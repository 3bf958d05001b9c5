#include "app/vpn/TunnelProviderMessageFailure.h"

namespace korvel {

std::string TunnelProviderMessageFailure::errorDescription() const
{
    switch (case_) {
    case Case::sessionUnavailable:
        return "The tunnel session is unavailable.";
    case Case::timedOut:
        return "The tunnel did not answer in time.";
    case Case::emptyResponse:
        return "The tunnel answered without data.";
    }
    return "The tunnel message failed.";
}

} // namespace korvel
