#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Condenses texts that come from the native core, or from loading it, to a small fixed vocabulary, so no
// free text of the core reaches diagnostics.
namespace NativeTunnelDiagnosticSanitizer {

std::string sanitizeRuntimeError(std::string_view text);
// "ok" for no text.
std::string sanitizeLoadError(const std::optional<std::string>& text);
// From the "event" member of the core's event JSON.
std::string sanitizeEvent(std::string_view eventJson);

} // namespace NativeTunnelDiagnosticSanitizer

} // namespace korvel
