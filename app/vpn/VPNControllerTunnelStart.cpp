/*
 * Installs a prepared attempt as the system's VPN profile, starts the tunnel, and turns on-demand
 * on only after the tunnel has proved itself. The order is: promote the journal record, save the
 * profile with on-demand off, start, wait for connection and readiness, confirm the lease, save
 * the rules. The encoded configuration serves as the mark of ownership, compared with what the
 * profile holds before on-demand is changed late in the attempt. If a step fails once saving has
 * begun, on-demand is turned off again where the profile is still this attempt's, and the first
 * error reaches the caller.
 */
#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/json/Json.h"
#include "platform/log/Milestones.h"
#include "platform/text/Text.h"
#include "shared/models/ServicePlatform.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"

namespace korvel {
namespace {

using platform::VPNStatus;

// The two limits run one after the other, so a start may take up to 27 seconds before the journal
// fetch.
constexpr double connectTimeoutSeconds = 15;
constexpr double readinessTimeoutSeconds = 12;
constexpr const char* requiredKillSwitch = "block_on_disconnect";
constexpr const char* directMaterialOption = "korvelDirectConnectionMaterial";
constexpr const char* tunnelConfigKey = "tunnelConfig";

// Gives one text value that can be stored in the provider configuration and later compared as a
// whole by holdsTunnelConfig.
std::string base64Json(const JsonValue& value)
{
    return text::base64Encode(writeJsonBytes(value));
}

std::string profileDescription()
{
    return std::string(AppCopy::current().productName);
}

// Tells whether the profile belongs to a given attempt by exact text comparison. A missing
// protocol or key counts as not belonging.
bool holdsTunnelConfig(const platform::VPNManager& target, const std::string& tunnelConfig)
{
    if (!target.protocolConfiguration)
        return false;
    const std::string* stored = target.protocolConfiguration->providerText(tunnelConfigKey);
    return stored && *stored == tunnelConfig;
}

// An absent rule list and an empty one both count as 0, so the comparison after saving does not
// tell them apart.
std::size_t ruleCount(const platform::VPNManager& target)
{
    return target.onDemandRules ? target.onDemandRules->size() : 0;
}

} // namespace

// Errors thrown before the try block, such as a rejected policy or a failed promotion, reach the
// caller directly, without the on-demand clean-up at the end.
Task<void> VPNController::installAndStartTunnel(PreparedTunnelAttempt attempt, TunnelConnectionContext context,
                                                CancellationToken token)
{
    // Checked before the promotion, so an unusable strategy leaves the journal as it was.
    const auto policy = TunnelRecoveryAttemptPolicy::fromConnectionStrategy(attempt.configuration.connectionStrategy);
    if (!policy)
        throw VPNControllerError(VPNControllerError::Case::runtimePolicyRejected);
    connectionRecoveryPolicy = *policy;

    PendingTunnelSignal signal{
        context.accountId,      context.deviceId,           context.sessionToken, attempt.configuration.sessionId,
        attempt.networkProfile, Clocks::shared().wallNow(), appVersionString(),   servicePlatform,
        context.region.id};

    // Comes ahead of the profile work, so an error in any later step leaves with the record
    // already promoted.
    const TunnelLeaseJournalRecord promoted = leases_.promote(attempt.journal);

    const std::string tunnelConfig = base64Json(attempt.configuration.encode());
    const std::string connectionPreferences = base64Json(attempt.preferences.encode());

    auto target = co_await loadOrCreateManager();

    platform::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = tunnelBundleIdentifier;
    protocol.serverAddress = attempt.configuration.selectedRuntime.endpoint.host;
    // The profile below routes all traffic through the tunnel and enforces it, so a configuration
    // that asks for another kill switch mode is refused.
    if (attempt.configuration.routePolicy.killSwitch != requiredKillSwitch)
        throw VPNControllerError(VPNControllerError::Case::runtimePolicyRejected);
    protocol.includeAllNetworks = true;
    protocol.enforceRoutes = true;
    // Allowing the local network means keeping its traffic out of the tunnel, so true maps to
    // true.
    protocol.excludeLocalNetworks = attempt.configuration.routePolicy.allowLocalNetwork;
    JsonValue providerConfiguration = JsonValue::object();
    // The saved profile gets only the public key; the private key is handed over in the start
    // options.
    providerConfiguration[tunnelConfigKey] = tunnelConfig;
    providerConfiguration["connectionPreferences"] = connectionPreferences;
    providerConfiguration["reviewSafeClientPublicKey"] = attempt.identity.publicKeyBase64;
    protocol.providerConfiguration = std::move(providerConfiguration);

    target->protocolConfiguration = std::move(protocol);
    target->localizedDescription = profileDescription();
    // The flag is set before the profile is saved and stays set until applyOnDemandRules lowers
    // it, so an attempt that breaks off in between leaves on-demand marked as suppressed.
    ++onDemandIntentGeneration;
    platform_.defaults->set(manualOnDemandSuppressionKey, true);
    target->isEnabled = true;

    std::exception_ptr failure;
    try {
        // This also saves the protocol settings made above, so it must come before the start.
        co_await disableOnDemand(target);
        platform::milestone("app: profile saved");
        // A cancellation found here or at the later checks lands in the same catch as other
        // failures, and so gets the same clean-up.
        checkCancellation(token);
        startTunnel(signal, promoted, attempt, target);
        platform::milestone("app: start requested");
        const TunnelRuntimeSnapshot snapshot = co_await verifyStartedTunnel(target, promoted, token);
        platform::milestone("app: journal confirmed");
        checkCancellation(token);
        co_await applyOnDemandRules(target, tunnelConfig, attempt);
        platform::milestone("app: on-demand rules saved");
        checkCancellation(token);
        markTunnelConnected(snapshot);
        co_return;
    } catch (...) {
        // Kept for later because the clean-up has to be awaited, which a catch handler does not
        // allow.
        failure = std::current_exception();
    }
    try {
        co_await suppressOnDemandAfterFailedStart(target, tunnelConfig);
    } catch (...) {
        // The caller learns why the start failed, not why the clean-up did.
    }
    std::rethrow_exception(failure);
}

// The start time and the signal are set before the request, and the old receipt is dropped so that
// it cannot pass for this attempt's.
void VPNController::startTunnel(const PendingTunnelSignal& signal, const TunnelLeaseJournalRecord& record,
                                const PreparedTunnelAttempt& attempt,
                                const std::shared_ptr<platform::VPNManager>& target)
{
    connectionStartedAt = Clocks::shared().wallNow();
    pendingTunnelSignal = signal;
    lastTunnelSignalReceipt.reset();
    // The private key travels in the options of this one start and is not written into the
    // profile.
    const DirectTunnelMaterial material{record, attempt.identity.privateKeyData};
    platform::ProviderOptions options;
    options.emplace(directMaterialOption, writeJsonBytes(material.encode()));
    target->connection()->startVPNTunnel(std::move(options));
}

// The lease is confirmed only after three stages: the host reports connected, the tunnel reports
// ready, and the journal fetch succeeds. A throw in any of them leaves it unconfirmed.
Task<TunnelRuntimeSnapshot> VPNController::verifyStartedTunnel(std::shared_ptr<platform::VPNManager> target,
                                                               TunnelLeaseJournalRecord started,
                                                               CancellationToken token)
{
    auto connection = target->connection();
    co_await waitForTunnelToConnect(connection, connectTimeoutSeconds, token);
    platform::milestone("app: host seen connected");
    TunnelRuntimeSnapshot snapshot = co_await awaitTunnelReadiness(connection, readinessTimeoutSeconds, token);
    // The result is not used; the call matters because its failure prevents the confirmation.
    co_await fetchDirectJournal(connection);

    leases_.confirmStarted(started);
    co_return snapshot;
}

// Lowers the suppression and saves the rules, but only while the profile and the connection are
// still this attempt's, which is checked before the change and again after it.
Task<void> VPNController::applyOnDemandRules(std::shared_ptr<platform::VPNManager> target, std::string tunnelConfig,
                                             PreparedTunnelAttempt attempt)
{
    auto connection = target->connection();
    // Read before the reload. If the tunnel drops and returns meanwhile, the status is connected
    // again but the date differs, which gives the change away.
    const auto reference = connection->connectedDate();
    co_await reload(target);
    const auto stillThisAttempt = [&] {
        return manager && manager == target && connection->status() == VPNStatus::connected &&
               connection->connectedDate() == reference && holdsTunnelConfig(*target, tunnelConfig);
    };
    if (!stillThisAttempt())
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);

    ++onDemandIntentGeneration;
    platform_.defaults->set(manualOnDemandSuppressionKey, false);
    configureOnDemand(*target, attempt.preferences);
    // Remembered so that the reload after saving can show whether the system kept them. If 2 rules
    // were set and 1 comes back, the attempt fails. Only the number is compared, not the content.
    const bool enabled = target->isOnDemandEnabled;
    const std::size_t rules = ruleCount(*target);

    co_await save(target);
    co_await reload(target);
    if (!stillThisAttempt() || target->isOnDemandEnabled != enabled || ruleCount(*target) != rules)
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
}

// The reload comes first, so that ownership is judged by the profile as it is stored now and not
// by the copy in memory.
Task<void> VPNController::suppressOnDemandAfterFailedStart(std::shared_ptr<platform::VPNManager> target,
                                                           std::string tunnelConfig)
{
    co_await reload(target);
    // A newer attempt's profile is not this attempt's to change.
    if (!manager || manager != target || !holdsTunnelConfig(*target, tunnelConfig))
        co_return;
    // The rules may already have been applied when the start failed, so the intent is raised and
    // the flag set again before on-demand goes off.
    ++onDemandIntentGeneration;
    platform_.defaults->set(manualOnDemandSuppressionKey, true);
    co_await disableOnDemand(target);
}

} // namespace korvel
