/*
 * Carries one failure kind from the journal code to its catcher, as a KorvelError whose text is
 * derived from that kind; two errors are equal when their kinds are.
 */
#pragma once

#include "platform/errors/KorvelError.h"

#include <string>

namespace korvel {

// Failures of the support request idempotency journals.
class SupportRequestIdempotencyError : public KorvelError {
public:
    enum class Case { invalidRequestUUID, journalReadBackFailed, journalPurgeVerificationFailed };
    explicit SupportRequestIdempotencyError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const SupportRequestIdempotencyError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

} // namespace korvel
