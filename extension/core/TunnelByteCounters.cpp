#include "extension/core/TunnelByteCounters.h"

namespace korvel {

TunnelByteCounters TunnelByteCounters::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    return {r.required<std::uint64_t>("packetsIn"), r.required<std::uint64_t>("packetsOut"),
            r.required<std::uint64_t>("bytesIn"), r.required<std::uint64_t>("bytesOut")};
}

JsonValue TunnelByteCounters::encode() const
{
    return JsonObjectWriter()
        .set("packetsIn", packetsIn)
        .set("packetsOut", packetsOut)
        .set("bytesIn", bytesIn)
        .set("bytesOut", bytesOut)
        .take();
}

} // namespace korvel
