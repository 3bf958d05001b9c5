#pragma once

#include "app/vpn/ConnectionState.h"
#include "app/vpn/TunnelServiceActivationError.h"
#include "app/vpn/VPNControllerError.h"
#include "shared/models/KorvelAPIError.h"

#include "platform/http/HTTP.h"
#include "platform/vpn/VPNConnectionError.h"

#include <exception>
#include <string>

namespace korvel {

// The interface text for a failed connection attempt, from the given copy (its language) or, for an
// activation failure of the tunnel host, the installer's own description.
template <class Copy> std::string customerFacingErrorMessage(const std::exception& error, const Copy& copy)
{
    if (const auto* activation = dynamic_cast<const TunnelServiceActivationError*>(&error)) {
        auto description = activation->errorDescription();
        return description.empty() ? std::string(copy.connectionIssue) : description;
    }
    if (isEntitlementInactiveError(error))
        return std::string(copy.accessNeedsPlanHint);
    if (const auto* controller = dynamic_cast<const VPNControllerError*>(&error)) {
        switch (controller->kind()) {
        case VPNControllerError::Case::networkUnavailable:
            return std::string(copy.connectionOffline);
        case VPNControllerError::Case::connectionTimedOut:
            return std::string(copy.connectionTimeoutIssue);
        case VPNControllerError::Case::installedConfigurationStale:
            return std::string(copy.connectionProfileRefreshRequired);
        default:
            break;
        }
    }
    if (const auto* host = dynamic_cast<const platform::VPNConnectionError*>(&error)) {
        if (host->kind == platform::VPNConnectionError::Case::killSwitchUnavailable)
            return std::string(copy.connectionNetworkLockUnavailable);
        if (host->kind == platform::VPNConnectionError::Case::notPermitted)
            return std::string(copy.connectionTunnelOfAnotherUser);
        if (host->kind == platform::VPNConnectionError::Case::coreChanged)
            return std::string(copy.connectionCoreChanged);
        if (host->kind == platform::VPNConnectionError::Case::providerFailed)
            return std::string(copy.connectionTunnelDidNotStart);
    }
    if (const auto* api = dynamic_cast<const KorvelAPIError*>(&error)) {
        if (api->kind() == KorvelAPIError::Case::requestFailed && api->statusCode() == 503 &&
            (api->code() == "no_available_node" || api->message() == "no_available_node")) {
            return std::string(copy.connectionCapacityIssue);
        }
    }
    // Only a URL-loading time-out counts; other error types may reuse the number for something else.
    if (const auto* url = dynamic_cast<const platform::URLError*>(&error)) {
        if (url->code() == platform::URLError::timedOut)
            return std::string(copy.connectionTimeoutIssue);
    }
    return std::string(copy.connectionIssue);
}

// The interface text for a failure in the current interface language; a failure that is no standard error
// reads as an interrupted connection.
std::string customerFacingErrorText(const std::exception_ptr& failure);

// The error state of a failure, of a controller error or of a fixed text: its text follows a language change.
ConnectionState failureState(const std::exception_ptr& failure);
ConnectionState failureState(VPNControllerError::Case error);
ConnectionState failureState(std::string_view AppCopy::*text);

} // namespace korvel
