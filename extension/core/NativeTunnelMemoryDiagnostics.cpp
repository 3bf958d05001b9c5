#include "extension/core/NativeTunnelMemoryDiagnostics.h"

#include "platform/json/Json.h"
#include "platform/process/ProcessInfo.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace korvel::NativeTunnelMemoryDiagnostics {

namespace {

// Figures of a /proc key/value text ("Key:   1234 kB"), in bytes.
std::map<std::string, std::uint64_t, std::less<>> procFigures(std::string_view text)
{
    std::map<std::string, std::uint64_t, std::less<>> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = text.size();
        const std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view rest = line.substr(colon + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        std::uint64_t amount = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), amount);
        if (ec != std::errc())
            continue;
        const std::string_view unit = std::string_view(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
        out[std::string(line.substr(0, colon))] = unit.find("kB") != std::string_view::npos ? amount * 1024 : amount;
    }
    return out;
}

std::optional<std::string> readWhole(const char* path, int& error)
{
    std::ifstream in(path);
    if (!in) {
        error = errno != 0 ? errno : EIO;
        return std::nullopt;
    }
    error = 0;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Decimal 64-bit signed: an optional sign, digits only, no overflow.
std::optional<std::int64_t> strictInt64(const std::string& text)
{
    std::string_view v = text;
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty())
        return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit)
        return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

} // namespace

const std::set<std::string, std::less<>>& allowedCoreMemoryKeys()
{
    static const std::set<std::string, std::less<>> keys = {
        "goMemoryTotalBytes",
        "goHeapReleasedBytes",
        "goManagedBytes",
        "goHeapLiveBytes",
        "goHeapObjectsBytes",
        "goHeapObjectsCount",
        "goHeapFreeBytes",
        "goHeapUnusedBytes",
        "goStackHeapBytes",
        "goStackOSBytes",
        "goMetadataMCacheFreeBytes",
        "goMetadataMCacheInUseBytes",
        "goMetadataMSpanFreeBytes",
        "goMetadataMSpanInUseBytes",
        "goMetadataOtherBytes",
        "goProfilingBucketsBytes",
        "goOtherBytes",
        "goGCHeapGoalBytes",
        "goMemoryLimitBytes",
        "goGOGCPercent",
        "goGCCyclesTotal",
        "goGCCyclesForced",
        "goGCLimiterLastEnabledCycle",
        "goHeapAllocBytes",
        "goHeapFreedBytes",
        "goGoroutines",
        "goCgoCalls",
        "goActiveTCPConnections",
        "goActiveUDPConnections",
        "goGCCPUTimeMicroseconds",
        "goActiveUDP53Connections",
        "goActiveUDP443Connections",
        "goActiveOtherUDPConnections",
    };
    return keys;
}

std::optional<Fields> memorySnapshot(std::string_view eventJson)
{
    std::string event;
    std::map<std::string, std::uint64_t> memory;
    try {
        const JsonValue json = parseJson(eventJson);
        JsonObjectReader reader(json);
        event = reader.required<std::string>("event");
        // Every event of the core comes here: the others end before their missing figures would throw.
        if (event != "memory-snapshot")
            return std::nullopt;
        memory = reader.required<std::map<std::string, std::uint64_t>>("memory");
    } catch (const KorvelError&) {
        return std::nullopt;
    }
    Fields out;
    const auto& allowed = allowedCoreMemoryKeys();
    for (const auto& [key, value] : memory) {
        if (allowed.contains(key))
            out[key] = std::to_string(value);
    }
    return out;
}

Fields processMemoryFields(Fields fields)
{
    int statusError = 0;
    const std::optional<std::string> status = readWhole("/proc/self/status", statusError);
    int rollupError = 0;
    const std::optional<std::string> rollup = readWhole("/proc/self/smaps_rollup", rollupError);
    return processMemoryFields(std::move(fields), statusError, status.value_or(std::string()),
                               rollup ? std::optional<std::string_view>(*rollup) : std::nullopt);
}

Fields processMemoryFields(Fields fields, int status, std::string_view procStatus,
                           std::optional<std::string_view> smapsRollup)
{
    const auto figures = procFigures(procStatus);
    if (status == 0 && !figures.contains("VmRSS"))
        status = ENODATA;
    fields["processMemoryStatus"] = std::to_string(status);
    fields["processID"] = std::to_string(platform::ProcessInfo::processIdentifier());
    const auto uptime = std::chrono::duration<double>(platform::ProcessInfo::systemUptime()).count();
    fields["processSampleUptimeMilliseconds"] = std::to_string(static_cast<std::uint64_t>(uptime * 1000.0));
    if (status != 0)
        return fields;

    auto figure = [](const auto& map, std::string_view key) -> std::uint64_t {
        auto it = map.find(key);
        return it == map.end() ? 0 : it->second;
    };
    std::uint64_t footprint = figure(figures, "RssAnon") + figure(figures, "VmSwap");
    if (smapsRollup) {
        const auto rollup = procFigures(*smapsRollup);
        if (rollup.contains("Private_Dirty"))
            footprint = figure(rollup, "Private_Dirty") + figure(rollup, "Swap");
    }
    fields["processPhysicalFootprintBytes"] = std::to_string(footprint);
    fields["processResidentBytes"] = std::to_string(figure(figures, "VmRSS"));
    fields["processResidentPeakBytes"] = std::to_string(figure(figures, "VmHWM"));
    fields["processCompressedBytes"] = std::to_string(figure(figures, "VmSwap"));

    auto footprintIt = fields.find("processPhysicalFootprintBytes");
    auto managedIt = fields.find("goManagedBytes");
    if (footprintIt != fields.end() && managedIt != fields.end()) {
        const auto footprintValue = strictInt64(footprintIt->second);
        const auto managedValue = strictInt64(managedIt->second);
        if (footprintValue && managedValue && *footprintValue >= 0 && *managedValue >= 0)
            fields["processFootprintMinusGoManagedBytes"] = std::to_string(*footprintValue - *managedValue);
    }
    return fields;
}

} // namespace korvel::NativeTunnelMemoryDiagnostics
