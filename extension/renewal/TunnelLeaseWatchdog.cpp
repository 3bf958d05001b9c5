/*
 * Loops over one tunnel's lease: each pass resolves the effective expiry, fails the tunnel when
 * too little is left, attempts a renewal when one is due, then sleeps. The renewal hook returns no
 * expiry, so a new one takes effect when the next pass resolves it from the journal. Only
 * nextAttempt and failures carry over between passes.
 */
#include "extension/renewal/TunnelLeaseWatchdog.h"

#include "extension/core/TunnelCoreError.h"
#include "extension/renewal/LeaseWatchdogSchedule.h"
#include "extension/verification/TunnelConfigurationVerifier.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/text/Text.h"
#include "shared/models/KorvelAPIError.h"

#include <chrono>

namespace korvel {

namespace {

using namespace leasewatchdog;

enum class AttemptOutcome { renewed, retry, failed, cancelled };

// Sorts a failed attempt: retry later, or end the tunnel.
AttemptOutcome classify(const std::exception_ptr& failure, const CancellationToken& token)
{
    // Tested before the error itself, so that whatever a stop caused to be thrown counts as
    // cancelled and does not fail the tunnel.
    if (token.isCancelled())
        return AttemptOutcome::cancelled;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return AttemptOutcome::cancelled;
    } catch (const KorvelAPIError& error) {
        return isTerminalRenewalFailure(error) ? AttemptOutcome::failed : AttemptOutcome::retry;
    } catch (...) {
        // Errors that are not API errors, such as a refused answer or a failed journal write, get
        // no retry.
        return AttemptOutcome::failed;
    }
}

Duration seconds(double s)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

} // namespace

Task<void> runLeaseWatchdog(TunnelConfiguration configuration, LeaseWatchdogHooks hooks, CancellationToken token)
{
    // The distant past means no delay is pending, so the first attempt starts as soon as the
    // window opens.
    Date nextAttempt = Date::distantPast();
    std::int64_t failures = 0;
    while (!token.isCancelled()) {
        const Date now = hooks.now();
        Date expiry;
        try {
            // Runs on every pass, so a journal record or configuration that stops verifying ends
            // the tunnel even when no renewal is due.
            const auto renewed = resolveActiveLeaseJournal(configuration, now);
            verifyTunnelConfiguration(configuration, platform::Bundle::main(), now, renewed);
            // The check above refused an expiry text that does not parse.
            expiry =
                renewed ? *renewed : *text::parseISO8601(configuration.expiresAt, text::FractionalSeconds::required);
        } catch (...) {
            hooks.failTunnel(std::current_exception());
            co_return;
        }

        const double remaining = expiry.timeIntervalSince(now);
        // The bound is inclusive: with 15 s as the guard, exactly 15 s left ends the tunnel and 16
        // s goes on.
        if (remaining <= expiryGuardSeconds) {
            hooks.failTunnel(std::make_exception_ptr(TunnelCoreError(TunnelCoreError::Case::configExpired)));
            co_return;
        }

        if (remaining <= renewalWindowSeconds && now >= nextAttempt) {
            std::exception_ptr failure;
            try {
                auto attempt = hooks.renew(now, token);
                co_await attempt;
            } catch (...) {
                failure = std::current_exception();
            }
            switch (failure ? classify(failure, token) : AttemptOutcome::renewed) {
            case AttemptOutcome::renewed:
                nextAttempt = Date::distantPast();
                failures = 0;
                break;
            case AttemptOutcome::retry:
                failures += 1;
                // Counted from the start of the pass: an attempt begun at 100 s that takes 8 s and
                // draws a 30 s delay is due again at 130 s, not 138 s.
                nextAttempt = now.addingSeconds(renewalRetryDelay(failures, remaining, RandomSource::shared()));
                break;
            case AttemptOutcome::failed:
                hooks.failTunnel(failure);
                co_return;
            case AttemptOutcome::cancelled:
                co_return;
            }
        }

        // The clock is read anew because the attempt may have taken time; expiry is still the
        // value from the start of the pass.
        const double wait = passWaitSeconds(expiry, nextAttempt, hooks.now());
        try {
            auto sleeping = Clocks::shared().sleep(seconds(wait), ClockKind::continuous, token);
            // A cancelled sleep needs no handling, as the loop condition then sees the token and
            // ends without calling failTunnel.
            co_await sleeping;
        } catch (const CancellationError&) {
        }
    }
}

} // namespace korvel
