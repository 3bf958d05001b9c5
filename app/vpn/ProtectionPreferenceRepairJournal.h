#pragma once

#include "platform/json/Json.h"
#include "platform/types/UUID.h"
#include "shared/models/VPNConnectionPreferences.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// The record that makes a protection-settings change of the installed profile recoverable: stored before the
// profile is touched, marked committed once the profile is confirmed, removed at the end. Whoever finds one
// left behind puts the profile back (rollbackRequired) or only removes it (committed).
struct ProtectionPreferenceRepairJournal {
    enum class Phase { rollbackRequired, committed };

    static constexpr std::int64_t currentVersion = 2;
    // The one keychain item of the shared credential store that holds it.
    static constexpr const char* storageKey = "korvelvpn.protectionPreferenceRepair.v1";

    std::int64_t version = currentVersion;
    UUID id;
    std::uint64_t generation = 1;
    Phase phase = Phase::rollbackRequired;
    VPNConnectionPreferences previousPreferences;

    static std::string rawValue(Phase phase);
    static std::optional<Phase> phaseFromRawValue(std::string_view text);

    // "id" may be missing only in version 1, whose migration stores the random id it is given here; a later
    // version without one could never be matched again, so it is refused like any other malformed record.
    // "generation" defaults to 1. Throws DecodingError.
    static ProtectionPreferenceRepairJournal decode(const JsonValue& json);
    JsonValue encode() const;
    // The stored text: compact JSON with sorted keys.
    std::string storedText() const;

    bool operator==(const ProtectionPreferenceRepairJournal&) const = default;
};

// What a conditional write of the repair journal expects to find stored.
struct ProtectionPreferenceJournalWriteExpectation {
    // Absent: no record may be stored.
    std::optional<ProtectionPreferenceRepairJournal> journal;

    static ProtectionPreferenceJournalWriteExpectation empty() { return {}; }
    static ProtectionPreferenceJournalWriteExpectation stored(ProtectionPreferenceRepairJournal expected)
    {
        return {std::move(expected)};
    }
};

} // namespace korvel
