#pragma once

#include "platform/errors/KorvelError.h"

#include <cstddef>
#include <functional>

namespace korvel {

// Why a message to the tunnel host brought no reply.
class TunnelProviderMessageFailure : public KorvelError {
public:
    enum class Case { sessionUnavailable, timedOut, emptyResponse };

    explicit TunnelProviderMessageFailure(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const TunnelProviderMessageFailure& other) const { return case_ == other.case_; }

private:
    Case case_;
};

} // namespace korvel

template <> struct std::hash<korvel::TunnelProviderMessageFailure> {
    std::size_t operator()(const korvel::TunnelProviderMessageFailure& failure) const noexcept
    {
        return std::hash<int>()(static_cast<int>(failure.kind()));
    }
};
