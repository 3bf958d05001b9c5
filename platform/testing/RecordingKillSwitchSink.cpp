#include "platform/testing/RecordingKillSwitchSink.h"

namespace korvel::platform {

void RecordingKillSwitchSink::apply(const KillSwitchRules& rules)
{
    calls.push_back({Call::Kind::apply, rules});
    if (applyFault)
        std::rethrow_exception(applyFault);
    table = rules;
}

void RecordingKillSwitchSink::remove()
{
    calls.push_back({Call::Kind::remove, std::nullopt});
    if (removeFault)
        std::rethrow_exception(removeFault);
    table.reset();
}

void RecordingKillSwitchSink::reconcile(const std::optional<KillSwitchRules>& wanted)
{
    calls.push_back({Call::Kind::reconcile, wanted});
    if (reconcileFault)
        std::rethrow_exception(reconcileFault);
    table = wanted;
}

} // namespace korvel::platform
