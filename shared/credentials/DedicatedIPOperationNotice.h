#pragma once

namespace korvel {

// The one notice the dedicated-IP panel shows after an operation.
enum class DedicatedIPOperationNotice {
    assignmentRequested,
    refreshFailed,
    recoveryPending,
    claimFailed,
    locationUnavailable,
    privacyAcceptanceRequired,
};

} // namespace korvel
