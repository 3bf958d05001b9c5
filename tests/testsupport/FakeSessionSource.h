#pragma once

#include "app/vpn/SessionSource.h"

#include <memory>
#include <utility>

namespace korvel {

// A session source whose session the test sets, or that asks another source (a store's) once one is given.
class FakeSessionSource final : public SessionSource {
public:
    FakeSessionSource() = default;
    explicit FakeSessionSource(DeviceSession initial) : session(std::move(initial)) {}

    DeviceSession currentSession() const override { return from ? from->currentSession() : session; }

    DeviceSession session;
    std::shared_ptr<const SessionSource> from;
};

} // namespace korvel
