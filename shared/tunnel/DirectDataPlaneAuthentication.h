#pragma once

#include "platform/errors/KorvelError.h"

#include <cstddef>
#include <functional>
#include <string>

namespace korvel {

// The data-plane readiness check of a started tunnel. The controller turns timedOut into
// VPNControllerError::dataPlaneAuthenticationFailed and interrupted into connectionInterrupted.
struct DirectDataPlaneAuthentication {
    class Failure : public KorvelError {
    public:
        enum class Case { interrupted, timedOut };

        explicit Failure(Case c) : case_(c) {}
        Case kind() const { return case_; }
        std::string errorDescription() const override;
        bool operator==(const Failure& other) const { return case_ == other.case_; }

    private:
        Case case_;
    };
};

} // namespace korvel

template <> struct std::hash<korvel::DirectDataPlaneAuthentication::Failure> {
    std::size_t operator()(const korvel::DirectDataPlaneAuthentication::Failure& failure) const noexcept
    {
        return std::hash<int>()(static_cast<int>(failure.kind()));
    }
};
