/*
 * Drives two cores behind one interface through a single phase value that decides which of them
 * receives calls. A start verifies first if no verification has passed since the last stop, then
 * brings up the primary. A monitor holding the failover lock takes a snapshot, feeds it to
 * flexiblePortProgressVerdict with its own progress record, and can then switch. Phase, switch
 * count and carried byte counters share one mutex, which is held even while a core is being
 * called.
 */
#include "extension/core/FlexiblePortFailoverTunnelCore.h"

#include "extension/core/TunnelCoreError.h"

#include <algorithm>

namespace korvel {

FlexiblePortFailoverTunnelCore::FlexiblePortFailoverTunnelCore(std::shared_ptr<TunnelCoreProtocol> primary,
                                                               std::shared_ptr<TunnelCoreProtocol> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback))
{
}

// The caller must hold lock_. Null means that no core is carrying the tunnel, which covers idle,
// preflighting, switching and failed.
TunnelCoreProtocol* FlexiblePortFailoverTunnelCore::activeCore() const
{
    switch (phase_) {
    case Phase::primary:
        return primary_.get();
    case Phase::fallback:
        return fallback_.get();
    default:
        return nullptr;
    }
}

TunnelRuntimeStatus FlexiblePortFailoverTunnelCore::status()
{
    // The lock is not recursive and stays held during the call into the core, so a core must not
    // call back into this object from here.
    std::lock_guard guard(lock_);
    switch (phase_) {
    case Phase::idle:
        return TunnelRuntimeStatus::idle;
    case Phase::preflighting:
        return TunnelRuntimeStatus::verifying;
    case Phase::primary:
        return primary_->status();
    case Phase::switching:
        return TunnelRuntimeStatus::reconnecting;
    case Phase::fallback:
        return fallback_->status();
    case Phase::failed:
        return TunnelRuntimeStatus::failed;
    }
    return TunnelRuntimeStatus::failed;
}

TunnelByteCounters FlexiblePortFailoverTunnelCore::byteCounters()
{
    std::lock_guard guard(lock_);
    TunnelCoreProtocol* active = activeCore();
    // The carried part holds what earlier cores counted. If the primary moved 100 bytes before the
    // switch and the fallback has moved 40 since, the sum is 140.
    return carriedCounters_.adding(active ? active->byteCounters() : TunnelByteCounters{});
}

bool FlexiblePortFailoverTunnelCore::authenticatedDataPlane()
{
    std::lock_guard guard(lock_);
    TunnelCoreProtocol* active = activeCore();
    return active && active->authenticatedDataPlane();
}

std::uint64_t FlexiblePortFailoverTunnelCore::authenticatedCanaryAttempts()
{
    std::lock_guard guard(lock_);
    TunnelCoreProtocol* active = activeCore();
    return active ? active->authenticatedCanaryAttempts() : 0;
}

std::uint64_t FlexiblePortFailoverTunnelCore::authenticatedCanarySuccesses()
{
    std::lock_guard guard(lock_);
    TunnelCoreProtocol* active = activeCore();
    return active ? active->authenticatedCanarySuccesses() : 0;
}

void FlexiblePortFailoverTunnelCore::preflight()
{
    preflightUnlocked();
}

// Takes lock_ itself in short sections, so calling it with the lock held would deadlock.
void FlexiblePortFailoverTunnelCore::preflightUnlocked()
{
    {
        std::lock_guard guard(lock_);
        phase_ = Phase::preflighting;
    }
    // The cores verify without the lock: verification reads files and may take a while.
    try {
        primary_->preflight();
        fallback_->preflight();
    } catch (...) {
        std::lock_guard guard(lock_);
        // A failure in either core stops both, since the tunnel is offered only when the fallback
        // is verified too.
        stopBothAndFail();
        throw;
    }
    std::lock_guard guard(lock_);
    phase_ = Phase::idle;
    didPreflight_ = true;
}

// The caller must hold lock_, because this writes the phase.
void FlexiblePortFailoverTunnelCore::stopBothAndFail()
{
    primary_->stop();
    fallback_->stop();
    phase_ = Phase::failed;
}

void FlexiblePortFailoverTunnelCore::start()
{
    bool preflighted = false;
    {
        std::lock_guard guard(lock_);
        preflighted = didPreflight_;
    }
    // The lock is released before this call because verification locks again. Another thread may
    // change the phase in that gap, so the idle check comes after it.
    if (!preflighted)
        preflightUnlocked();
    std::lock_guard guard(lock_);
    // A failed phase is refused here as well as a running one; stop() brings it back to idle.
    if (phase_ != Phase::idle)
        throw TunnelCoreError(TunnelCoreError::Case::nativeBridgeAlreadyRunning);
    // Resetting here rather than in stop() keeps the last run's byte totals readable until the
    // next start.
    switchCount_ = 0;
    carriedCounters_ = {};
    try {
        primary_->start();
    } catch (...) {
        stopBothAndFail();
        throw;
    }
    phase_ = Phase::primary;
}

void FlexiblePortFailoverTunnelCore::writePackets(const std::vector<Bytes>& packets,
                                                  const std::vector<std::int32_t>& protocols)
{
    std::lock_guard guard(lock_);
    TunnelCoreProtocol* active = activeCore();
    // Packets that arrive before the active core has authenticated its data plane are dropped
    // without an error.
    if (active && active->authenticatedDataPlane())
        active->writePackets(packets, protocols);
}

void FlexiblePortFailoverTunnelCore::writeBatch(platform::ReadBatch& batch)
{
    std::lock_guard guard(lock_);
    TunnelCoreProtocol* active = activeCore();
    if (active && active->authenticatedDataPlane())
        active->writeBatch(batch);
}

void FlexiblePortFailoverTunnelCore::prepareForSleep()
{
    std::lock_guard guard(lock_);
    if (TunnelCoreProtocol* active = activeCore())
        active->prepareForSleep();
}

void FlexiblePortFailoverTunnelCore::resumeAfterWake()
{
    std::lock_guard guard(lock_);
    if (TunnelCoreProtocol* active = activeCore())
        active->resumeAfterWake();
}

void FlexiblePortFailoverTunnelCore::stop()
{
    std::lock_guard guard(lock_);
    // The counters must be read while the phase still names the active core. A second stop() finds
    // none and adds nothing twice.
    if (TunnelCoreProtocol* active = activeCore())
        carriedCounters_ = carriedCounters_.adding(active->byteCounters());
    primary_->stop();
    fallback_->stop();
    phase_ = Phase::idle;
    // Forces the next start() to verify both cores again.
    didPreflight_ = false;
}

void FlexiblePortFailoverTunnelCore::reconnectIfNeeded()
{
    std::lock_guard guard(lock_);
    TunnelCoreProtocol* active = activeCore();
    if (!active)
        throw TunnelCoreError::runtimePolicyRejected("flexible-port core is not running");
    active->reconnectIfNeeded();
}

DiagnosticFields FlexiblePortFailoverTunnelCore::diagnosticFields()
{
    std::lock_guard guard(lock_);
    TunnelCoreProtocol* active = activeCore();
    DiagnosticFields fields = active ? active->diagnosticFields() : DiagnosticFields{};
    // Every phase but fallback reports "primary", including idle and failed.
    fields.emplace("pathRole", phase_ == Phase::fallback ? "fallback" : "primary");
    fields.emplace("pathSwitches", std::to_string(switchCount_));
    return fields;
}

DiagnosticFields FlexiblePortFailoverTunnelCore::memoryDiagnosticFields()
{
    std::lock_guard guard(lock_);
    TunnelCoreProtocol* active = activeCore();
    return active ? active->memoryDiagnosticFields() : DiagnosticFields{};
}

TunnelFlexiblePortFailoverSnapshot FlexiblePortFailoverTunnelCore::failoverSnapshot()
{
    TunnelCoreProtocol* active = activeCore();
    // With no active core the canary counts still come from a core, here the primary, while the
    // authenticated flag is false.
    TunnelCoreProtocol& counted = phase_ == Phase::fallback ? *fallback_ : *primary_;
    return {phase_ == Phase::fallback ? "fallback" : "primary", active && active->authenticatedDataPlane(),
            counted.authenticatedCanaryAttempts(), counted.authenticatedCanarySuccesses(), switchCount_};
}

void FlexiblePortFailoverTunnelCore::switchToFallback()
{
    if (phase_ != Phase::primary || switchCount_ != 0)
        throw TunnelCoreError::runtimePolicyRejected("flexible-port switch budget exhausted");
    // The primary's bytes are saved before it stops. From here it is no longer the active core, so
    // they are not counted a second time.
    carriedCounters_ = carriedCounters_.adding(primary_->byteCounters());
    phase_ = Phase::switching;
    // The budget is spent before the fallback starts, so a failed attempt cannot be repeated
    // within the same run.
    switchCount_ = 1;
    primary_->stop();
    try {
        fallback_->start();
    } catch (...) {
        fallback_->stop();
        phase_ = Phase::failed;
        throw;
    }
    phase_ = Phase::fallback;
}

int flexiblePortProgressVerdict(const TunnelFlexiblePortFailoverSnapshot& s, std::int64_t primaryTimeoutMilliseconds,
                                std::int64_t fallbackTimeoutMilliseconds, double now, FlexiblePortProgressState& m)
{
    if (s.pathRole != "primary" && s.pathRole != "fallback")
        return 2;
    // A new role, including the first call with an empty record, takes the snapshot as its
    // baseline, so counts from the other path are not mistaken for progress.
    if (s.pathRole != m.pathRole) {
        m.pathRole = s.pathRole;
        m.canaryAttempts = s.canaryAttempts;
        m.canarySuccesses = s.canarySuccesses;
        m.authenticatedDataPlane = s.authenticatedDataPlane;
        if (s.authenticatedDataPlane) {
            m.noProgressSince.reset();
            m.progressGraceUntil = now + m.progressGraceSeconds;
        } else {
            m.noProgressSince = now;
            m.progressGraceUntil.reset();
        }
    }
    const std::uint64_t oldAttempts = m.canaryAttempts;
    const std::uint64_t oldSuccesses = m.canarySuccesses;
    const bool oldAuthenticated = m.authenticatedDataPlane;
    // A lower reading never pulls the record back, so a counter that falls and climbs again shows
    // no progress until it passes its old maximum.
    m.canaryAttempts = std::max(oldAttempts, s.canaryAttempts);
    m.canarySuccesses = std::max(oldSuccesses, s.canarySuccesses);
    m.authenticatedDataPlane = s.authenticatedDataPlane;

    bool checkGrace = false;
    // Progress needs an authenticated path that has just become so or has gained a success. It
    // clears the clock and opens a new grace period.
    if (s.authenticatedDataPlane && (!oldAuthenticated || s.canarySuccesses > oldSuccesses)) {
        m.noProgressSince.reset();
        m.progressGraceUntil = now + m.progressGraceSeconds;
        checkGrace = true;
    } else if (s.canaryAttempts > oldAttempts) {
        // New attempts, none of them proving the path: the clock runs from the end of the grace at the latest.
        if (!m.noProgressSince)
            m.noProgressSince = std::min(m.progressGraceUntil.value_or(now), now);
        m.progressGraceUntil.reset();
    } else {
        // Nothing new happened: a running clock goes straight to the timeout test, otherwise the
        // grace period decides.
        checkGrace = !m.noProgressSince;
    }

    if (checkGrace) {
        if (!m.progressGraceUntil || now < *m.progressGraceUntil)
            return 0;
        // The clock is dated back to the end of the grace, so a late poll loses no time. With a
        // grace ending at 100 and a 5 second limit, a poll at 106 already exceeds it.
        m.noProgressSince = m.progressGraceUntil;
        m.progressGraceUntil.reset();
    }
    const bool primary = s.pathRole == "primary";
    const double limit =
        static_cast<double>(primary ? primaryTimeoutMilliseconds : fallbackTimeoutMilliseconds) / 1000.0;
    // The clock has a value on every way here: it was already running, or one of the branches
    // above set it. Reaching the limit exactly counts as expired.
    if (limit <= now - *m.noProgressSince)
        return primary ? 1 : 2;
    return 0;
}

} // namespace korvel
