/*
 * Turns the repair record into JSON text and back. Decoding is strict about the id and the phase,
 * since a repair acts on them, and lenient only where version 1 lacks an id or the generation is
 * missing.
 */
#include "app/vpn/ProtectionPreferenceRepairJournal.h"

namespace korvel {

std::string ProtectionPreferenceRepairJournal::rawValue(Phase phase)
{
    // These two words are the stored form and must match the ones phaseFromRawValue accepts, or a
    // written record could not be decoded.
    return phase == Phase::committed ? "committed" : "rollbackRequired";
}

std::optional<ProtectionPreferenceRepairJournal::Phase>
ProtectionPreferenceRepairJournal::phaseFromRawValue(std::string_view text)
{
    if (text == "rollbackRequired")
        return Phase::rollbackRequired;
    if (text == "committed")
        return Phase::committed;
    // The match is exact, so "Committed" gives nothing here, and decode refuses the record instead
    // of assuming a phase.
    return std::nullopt;
}

ProtectionPreferenceRepairJournal ProtectionPreferenceRepairJournal::decode(const JsonValue& json)
{
    const JsonObjectReader reader(json);
    ProtectionPreferenceRepairJournal journal;
    journal.version = reader.required<std::int64_t>("version");
    const auto idText = reader.optional<std::string>("id");
    if (idText) {
        const auto id = UUID::fromString(*idText);
        // An id that is present but malformed is refused in version 1 too, because the random id
        // below stands in only for a missing one.
        if (!id)
            throw DecodingError(DecodingError::Case::dataCorrupted, "id", "Not a UUID");
        journal.id = *id;
    } else if (journal.version == 1) {
        // Each decode of such a record draws another id, so two decodes of the same text compare
        // unequal until the record is stored with its id.
        journal.id = UUID::random();
    } else {
        throw DecodingError(DecodingError::Case::keyNotFound, "id", "No value for key");
    }
    journal.generation = reader.optional<std::uint64_t>("generation").value_or(1);
    const auto phaseText = reader.required<std::string>("phase");
    const auto phase = phaseFromRawValue(phaseText);
    if (!phase)
        throw DecodingError(DecodingError::Case::dataCorrupted, "phase", "Unknown phase " + phaseText);
    journal.phase = *phase;
    journal.previousPreferences = reader.required<VPNConnectionPreferences>("previousPreferences");
    return journal;
}

JsonValue ProtectionPreferenceRepairJournal::encode() const
{
    JsonValue json = JsonValue::object();
    json["generation"] = generation;
    json["id"] = id.uuidString();
    json["phase"] = rawValue(phase);
    json["previousPreferences"] = previousPreferences.encode();
    json["version"] = version;
    return json;
}

std::string ProtectionPreferenceRepairJournal::storedText() const
{
    JsonWriteOptions options;
    // Sorted keys make the text independent of the order in which encode() fills the object.
    options.sortedKeys = true;
    return writeJson(encode(), options);
}

} // namespace korvel
