#include "extension/core/NativeTunnelDiagnosticSanitizer.h"

#include "platform/json/Json.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <array>

namespace korvel::NativeTunnelDiagnosticSanitizer {

std::string sanitizeRuntimeError(std::string_view text)
{
    static constexpr std::array<std::string_view, 7> kept = {
        "packet-protocol-missing",  "ipv6-input-blocked",  "ipv6-output-blocked",          "packet-write-exception",
        "packet-flow-write-failed", "native-start-failed", "native-start-already-running",
    };
    if (std::find(kept.begin(), kept.end(), text) != kept.end())
        return std::string(text);
    if (text.starts_with("packet-protocol-"))
        return "unsupported-packet-protocol";
    if (text.starts_with("native-output-protocol-"))
        return "unsupported-native-output-protocol";
    if (text.starts_with("native-write-"))
        return "native-write-failed";
    return "bridge-error";
}

std::string sanitizeLoadError(const std::optional<std::string>& loadError)
{
    if (!loadError || loadError->empty())
        return "ok";
    const std::string lower = text::lowercased(*loadError);
    if (lower.find("manifest") != std::string::npos)
        return "core-manifest-missing";
    if (lower.find("sha256") != std::string::npos || lower.find("mismatch") != std::string::npos)
        return "binary-integrity-check-failed";
    if (lower.find("missing") != std::string::npos)
        return "binary-missing";
    if (lower.find("abi") != std::string::npos)
        return "abi-unavailable";
    return "native-load-failed";
}

std::string sanitizeEvent(std::string_view eventJson)
{
    std::string event;
    try {
        const JsonValue json = parseJson(eventJson);
        event = JsonObjectReader(json).required<std::string>("event");
    } catch (const KorvelError&) {
        return "native-event";
    }
    const std::string word = text::lowercased(text::trimmingWhitespaceAndNewlines(event));
    if (word == "failed" || word == "error")
        return "native-error";
    if (word == "stopped" || word == "stop" || word == "closed" || word == "close")
        return "native-stopped";
    if (word == "started" || word == "ready" || word == "running")
        return "native-running";
    return "native-event";
}

} // namespace korvel::NativeTunnelDiagnosticSanitizer
