/*
 * Carries one renewal through the journal record: load and check it, settle the attempt id,
 * prepare an endpoint, send the request, check the answer, store the result. The record is saved
 * before the request goes out, so a renewal cut short midway leaves its attempt id for the next
 * call to find. A record changed by the endpoint preparation is written back first, so the request
 * is built from what the journal holds.
 */
#include "extension/renewal/TunnelLeaseRenewal.h"

#include "extension/core/TunnelCoreError.h"
#include "extension/verification/TunnelConfigurationVerifier.h"
#include "extension/verification/TunnelProfileReader.h"
#include "platform/bundle/Bundle.h"
#include "platform/types/UUID.h"
#include "shared/tunnel/APICallInputs.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"

namespace korvel {

namespace {

using Slot = TunnelLeaseJournalSlot;
using Phase = TunnelLeaseJournalPhase;

// The attempt id of a request whose answer was never stored is sent again, so the service sees one attempt.
bool reusesAttemptId(const TunnelLeaseJournalRecord& record)
{
    // With renewalAttemptId "a" and a latestRenewal that carries "a", the attempt was answered and
    // a new id is due. With no latestRenewal, or one that carries "b", attempt "a" is still open
    // and goes out again.
    return record.renewalAttemptId &&
           (!record.latestRenewal || record.latestRenewal->renewalAttemptId != *record.renewalAttemptId);
}

void checkAnswer(const TunnelLeaseRenewalResponse& response, const TunnelLeaseJournalRecord& record, Date now)
{
    const platform::Bundle& bundle = platform::Bundle::main();
    try {
        TunnelLeaseRenewalAuthority::validateBinding(response, record, now);
        TunnelLeaseRenewalAuthority::verifySignature(response, bundle, allowsMockTunnelCore(bundle));
    } catch (const TunnelLeaseRenewalAuthorityError& error) {
        throw tunnelCoreErrorFromRenewalError(error);
    } catch (const std::exception&) {
        // Gives callers a TunnelCoreError for other standard exceptions too, which matters because
        // the watchdog ends the tunnel on such an error.
        throw TunnelCoreError::runtimePolicyRejected("tunnel renewal authority verification failed");
    }
}

} // namespace

TunnelLeaseRenewal::TunnelLeaseRenewal(std::optional<std::string> sessionId, std::function<Date()> leaseNow,
                                       PreparedTunnelRenewalEndpoint::TransportFactory makeTransport)
    : sessionId_(std::move(sessionId)), leaseNow_(std::move(leaseNow)), makeTransport_(std::move(makeTransport))
{
}

TunnelLeaseJournalStore TunnelLeaseRenewal::store() const
{
    return sessionId_ ? TunnelLeaseJournalStore::forTunnelSession(*sessionId_) : TunnelLeaseJournalStore::shared();
}

Task<void> TunnelLeaseRenewal::renew(std::string configurationSessionId, Date now, CancellationToken token) const
{
    checkCancellation(token);
    auto loaded = store().load(Slot::active());
    // A record of another session, or one in a phase other than prepared or active, is treated
    // like a missing one.
    if (!loaded || loaded->tunnelSessionId != configurationSessionId ||
        (loaded->phase != Phase::prepared && loaded->phase != Phase::active)) {
        throw TunnelCoreError::runtimePolicyRejected("active lease journal missing");
    }
    TunnelLeaseJournalRecord record = std::move(*loaded);

    if (!reusesAttemptId(record)) {
        record.renewalAttemptId = UUID::random().lowercaseString();
        record.updatedAt = now;
        checkCancellation(token);
        store().save(record, Slot::active());
    }

    auto preparing = PreparedTunnelRenewalEndpoint::prepare(record, now, token, makeTransport_);
    PreparedTunnelRenewalEndpoint endpoint = co_await preparing;
    checkCancellation(token);
    if (endpoint.record != record) {
        record = endpoint.record;
        checkCancellation(token);
        store().save(record, Slot::active());
    }

    TunnelRenewalInput input(record);
    auto call = endpoint.client->renewTunnel(std::move(input), token);
    TunnelLeaseRenewalResponse response = co_await call;
    checkCancellation(token);

    // The lease clock is read again, since the awaits above may have taken long enough for now to
    // be stale.
    checkAnswer(response, record, leaseNow_());

    // The fields are read before response is moved from. Storing the answered id in both places
    // makes reusesAttemptId false, so the next renewal draws a fresh id.
    record.expiresAt = response.expiresAt;
    record.renewalAttemptId = response.renewalAttemptId;
    record.latestRenewal = std::move(response);
    record.updatedAt = leaseNow_();
    checkCancellation(token);
    store().save(record, Slot::active());
}

} // namespace korvel
