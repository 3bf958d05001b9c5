/*
 * Declares the service calls of an account switch as pure virtual functions, so code that uses
 * them depends on no transport. A restore yields the account id and access token that registration
 * takes; registration yields the device id and session token that fetchEntitlement takes.
 * Arguments are passed by value, which lets an asynchronous implementation keep them across
 * suspension.
 */
#pragma once

#include "shared/api/AccountAccessContext.h"
#include "shared/api/AccountWireRecords.h"
#include "shared/models/AccountServiceStatus.h"
#include "shared/models/ClientRelease.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/Entitlement.h"
#include "shared/models/LocaleCode.h"
#include "shared/models/VPNRegion.h"
#include "shared/tunnel/APICallInputs.h"

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The calls of a sign-in with the recovery kit: the account's check, this device's registration on it (the
// requested session token is the registration's), the revocation of a session requested and abandoned, and
// the target account's state loaded before it is committed.
class AccountSwitchAPI {
public:
    virtual ~AccountSwitchAPI() = default;

    virtual Task<AccountRestoreResponse> restoreAccount(AccountRestoreInput input, CancellationToken token = {}) = 0;
    // Has the same signature as in AccountCreationAPI, so one class that implements both
    // interfaces can serve them with a single override. A caller that requests a session token
    // knows it even if the reply never arrives.
    virtual Task<DeviceRegistrationResponse>
    registerDevice(std::string accountId, std::optional<std::string> accountAccessToken, std::string platform,
                   std::string deviceName, std::string fingerprint, std::optional<std::string> requestedSessionToken,
                   CancellationToken token = {}) = 0;
    // Takes the session token but no device id, so it can be called when the registration's reply,
    // which carries that id, was never received.
    virtual Task<void> revokeDeviceSession(std::string accountId, std::string accountAccessToken, std::string platform,
                                           std::string deviceName, std::string deviceFingerprint,
                                           std::string sessionToken, CancellationToken token = {}) = 0;
    virtual Task<Entitlement> fetchEntitlement(std::string accountId, std::string deviceId, std::string sessionToken,
                                               CancellationToken token = {}) = 0;
    // The device id, session token and access token are each optional here, whereas
    // fetchEntitlement requires a device session.
    virtual Task<AccountServiceStatus> fetchServiceStatus(std::string accountId, std::optional<std::string> deviceId,
                                                          std::optional<std::string> sessionToken,
                                                          std::optional<std::string> accountAccessToken,
                                                          CancellationToken token = {}) = 0;
    // The result itself may be empty, so callers must test it before reading a release.
    virtual Task<std::optional<ClientRelease>> fetchClientRelease(std::string platform,
                                                                  std::optional<std::string> currentVersion,
                                                                  CancellationToken token = {}) = 0;
    virtual Task<std::vector<VPNRegion>> fetchRegions(std::optional<AccountAccessContext> context,
                                                      std::optional<std::string> platform,
                                                      CancellationToken token = {}) = 0;
    virtual Task<CustomerExperience> fetchClientExperience(LocaleCode locale, std::string platform,
                                                           CancellationToken token = {}) = 0;
};

} // namespace korvel
