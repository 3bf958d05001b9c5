#pragma once

#include "platform/errors/KorvelError.h"

#include <cstdint>
#include <string>

namespace korvel {

// Failures of the dedicated-IP credential records and their keychain store. Not shown to users: callers
// pick what to say.
class DedicatedIPCredentialStoreError : public KorvelError {
public:
    enum class Case {
        randomGeneration,   // the secure random source failed; status() is its status
        invalidScope,       // an account ID or environment is not acceptable for a scope
        invalidBundle,      // a pair, operation or bundle being built would break its rules
        corruptBundle,      // a stored bundle does not read back as a valid bundle of the scope
        generationConflict, // the stored generation is not the expected one, or the new bundle is no successor
        verificationFailed, // the keychain did not hold what was just written or removed
    };

    explicit DedicatedIPCredentialStoreError(Case c, std::int32_t status = 0) : case_(c), status_(status) {}
    static DedicatedIPCredentialStoreError randomGeneration(std::int32_t status)
    {
        return DedicatedIPCredentialStoreError(Case::randomGeneration, status);
    }

    Case kind() const { return case_; }
    std::int32_t status() const { return status_; }
    std::string errorDescription() const override;

    bool operator==(const DedicatedIPCredentialStoreError& other) const
    {
        return case_ == other.case_ && (case_ != Case::randomGeneration || status_ == other.status_);
    }

private:
    Case case_;
    std::int32_t status_ = 0;
};

} // namespace korvel
