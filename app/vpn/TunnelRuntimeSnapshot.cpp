#include "app/vpn/TunnelRuntimeSnapshot.h"

namespace korvel {

TunnelRuntimeSnapshot TunnelRuntimeSnapshot::decode(const JsonValue& json)
{
    const JsonObjectReader reader(json);
    TunnelRuntimeSnapshot snapshot;
    snapshot.status = reader.required<std::string>("status");
    snapshot.authenticatedDataPlane = reader.required<bool>("authenticatedDataPlane");
    snapshot.fields = reader.value<std::map<std::string, std::string>>("fields", {});
    if (const auto* counters = reader.find("byteCounters"); counters && !counters->is_null()) {
        const JsonObjectReader c(*counters);
        snapshot.byteCounters = {c.required<std::uint64_t>("packetsIn"), c.required<std::uint64_t>("packetsOut"),
                                 c.required<std::uint64_t>("bytesIn"), c.required<std::uint64_t>("bytesOut")};
    }
    if (const auto* identity = reader.find("identity"); identity && !identity->is_null())
        snapshot.identity = TunnelRuntimeIdentity::decode(*identity);
    return snapshot;
}

JsonValue TunnelRuntimeSnapshot::encode() const
{
    JsonValue counters = JsonObjectWriter()
                             .set("packetsIn", byteCounters.packetsIn)
                             .set("packetsOut", byteCounters.packetsOut)
                             .set("bytesIn", byteCounters.bytesIn)
                             .set("bytesOut", byteCounters.bytesOut)
                             .take();
    JsonObjectWriter writer;
    writer.set("status", status).set("authenticatedDataPlane", authenticatedDataPlane).set("fields", fields);
    JsonValue out = writer.take();
    out["byteCounters"] = std::move(counters);
    if (identity)
        out["identity"] = identity->encode();
    return out;
}

} // namespace korvel
