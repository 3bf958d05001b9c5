#pragma once

#include "shared/models/RawValueEnum.h"

namespace korvel {

enum class TunnelRuntimeStatus { idle, verifying, starting, running, reconnecting, stopping, failed };

template <> struct RawValues<TunnelRuntimeStatus> {
    static constexpr std::string_view typeName = "TunnelRuntimeStatus";
    static constexpr std::pair<TunnelRuntimeStatus, std::string_view> cases[] = {
        {TunnelRuntimeStatus::idle, "idle"},
        {TunnelRuntimeStatus::verifying, "verifying"},
        {TunnelRuntimeStatus::starting, "starting"},
        {TunnelRuntimeStatus::running, "running"},
        {TunnelRuntimeStatus::reconnecting, "reconnecting"},
        {TunnelRuntimeStatus::stopping, "stopping"},
        {TunnelRuntimeStatus::failed, "failed"},
    };
};

} // namespace korvel
