#include "app/vpn/TunnelRuntimeSnapshot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace korvel {
namespace {

std::optional<std::string> field(const TunnelRuntimeSnapshot& snapshot, const std::string& key)
{
    const auto found = snapshot.fields.find(key);
    if (found == snapshot.fields.end())
        return std::nullopt;
    return found->second;
}

template <std::size_t N>
std::string listedOr(const std::optional<std::string>& value, const std::array<std::string_view, N>& words,
                     std::string replacement)
{
    if (value && std::find(words.begin(), words.end(), *value) != words.end())
        return *value;
    return replacement;
}

} // namespace

JsonValue TunnelProviderDiagnosticsRequest::encode() const
{
    JsonObjectWriter writer;
    writer.set("command", command);
    if (includeMemory)
        writer.set("includeMemory", *includeMemory);
    JsonValue request = writer.take();
    if (journal)
        request[DirectTunnelJournalRequest::diagnosticsMember] = journal->encode();
    return request;
}

TunnelRuntimeSnapshot TunnelRuntimeSnapshot::decode(const JsonValue& json)
{
    const JsonObjectReader reader(json);
    TunnelRuntimeSnapshot snapshot;
    snapshot.status = reader.required<std::string>("status");
    snapshot.authenticatedDataPlane = reader.required<bool>("authenticatedDataPlane");
    snapshot.fields = reader.required<std::map<std::string, std::string>>("fields");
    const JsonValue counters = reader.required<JsonValue>("byteCounters");
    const JsonObjectReader c(counters);
    snapshot.byteCounters = {c.required<std::uint64_t>("packetsIn"), c.required<std::uint64_t>("packetsOut"),
                             c.required<std::uint64_t>("bytesIn"), c.required<std::uint64_t>("bytesOut")};
    snapshot.identity = reader.optional<TunnelRuntimeIdentity>("identity");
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

std::string receiptConnectionBucket(const TunnelRuntimeSnapshot& snapshot)
{
    const std::string normalized = normalizedConnectionStatus(field(snapshot, "connection"), snapshot.status);
    if (normalized != "connected")
        return normalized;
    return snapshot.isRunningWithAuthenticatedDataPlane() ? "connected" : "connecting";
}

std::string receiptLocationBucket(const TunnelRuntimeSnapshot& snapshot)
{
    static constexpr std::array<std::string_view, 5> words{"global", "apac", "americas", "europe", "oceania"};
    return listedOr(field(snapshot, "locationBucket"), words, "global");
}

std::string receiptAccessBucket(const TunnelRuntimeSnapshot& snapshot)
{
    static constexpr std::array<std::string_view, 3> words{"available", "needs_billing_attention", "not_available"};
    return listedOr(field(snapshot, "access"), words, "unknown");
}

int receiptReconnectAttemptBucket(const TunnelRuntimeSnapshot& snapshot)
{
    const auto value = field(snapshot, "reconnectAttempt");
    if (!value || value->empty())
        return 0;
    std::string_view digits = *value;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // from_chars takes no sign of its own here, so "+-3" and " 3" stay malformed.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return 0;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size())
        return 0;
    // Outside the signed 64-bit range the value does not parse.
    constexpr std::uint64_t maxPositive = 9'223'372'036'854'775'807ULL;
    if (magnitude > maxPositive + (negative ? 1 : 0))
        return 0;
    if (negative)
        return 0;
    return static_cast<int>(std::min<std::uint64_t>(magnitude, 8));
}

} // namespace korvel
