#pragma once

#include "platform/tunnelhost/KillSwitchSink.h"

#include <exception>
#include <optional>
#include <vector>

namespace korvel::platform {

// Test double: records every call and keeps the table a machine would hold; a fault set for a call makes it
// throw and change nothing.
class RecordingKillSwitchSink : public KillSwitchSink {
public:
    struct Call {
        enum class Kind { apply, remove, reconcile };
        Kind kind;
        // apply: the rules; reconcile: the wanted rules; remove: none.
        std::optional<KillSwitchRules> rules;
        bool operator==(const Call&) const = default;
    };

    void apply(const KillSwitchRules& rules) override;
    void remove() override;
    void reconcile(const std::optional<KillSwitchRules>& wanted) override;

    std::vector<Call> calls;
    // The table standing now; set it before the service starts for one an earlier run left.
    std::optional<KillSwitchRules> table;
    std::exception_ptr applyFault;
    std::exception_ptr removeFault;
    std::exception_ptr reconcileFault;
};

} // namespace korvel::platform
