/*
 * Turns the left-over tunnel work of an account switch into JSON and back, and puts its journal
 * bindings into their working order. The clean-up object hands each list entry to the binding's
 * own decode or encode and passes the date strategy down, so one call uses a single date form
 * throughout. An absent binding list and an empty one stay different in both directions.
 */
#include "shared/credentials/AccountSwitchTunnelCleanup.h"

#include <algorithm>

namespace korvel {

// These texts are what encode stores and what the parser below accepts, so a changed spelling
// would make bindings already stored undecodable.
std::string rawValue(AccountSwitchTunnelJournalSlot slot)
{
    switch (slot) {
    case AccountSwitchTunnelJournalSlot::active:
        return "active";
    case AccountSwitchTunnelJournalSlot::failed:
        return "failed";
    case AccountSwitchTunnelJournalSlot::pendingRevoke:
        return "pendingRevoke";
    }
    // Reached only by a value outside the three enumerators, for instance one made by a cast.
    return {};
}

// The match is exact and case-sensitive: "Active" gives nullopt, which decode turns into a
// dataCorrupted error.
std::optional<AccountSwitchTunnelJournalSlot> accountSwitchTunnelJournalSlotFromRawValue(std::string_view text)
{
    if (text == "active")
        return AccountSwitchTunnelJournalSlot::active;
    if (text == "failed")
        return AccountSwitchTunnelJournalSlot::failed;
    if (text == "pendingRevoke")
        return AccountSwitchTunnelJournalSlot::pendingRevoke;
    return std::nullopt;
}

AccountSwitchTunnelJournalBinding AccountSwitchTunnelJournalBinding::decode(const JsonValue& value,
                                                                            JsonDateStrategy dates)
{
    JsonObjectReader r(value);
    AccountSwitchTunnelJournalBinding binding;
    std::string slotText = r.required<std::string>("slot");
    auto slot = accountSwitchTunnelJournalSlotFromRawValue(slotText);
    if (!slot)
        throw DecodingError(DecodingError::Case::dataCorrupted, "slot", "Unknown slot \"" + slotText + "\"");
    binding.slot = *slot;
    // Looked up by hand because the record's decode also needs the date strategy.
    const JsonValue* record = r.find("record");
    if (!record)
        throw DecodingError(DecodingError::Case::keyNotFound, "record", "No value for key");
    try {
        binding.record = TunnelLeaseJournalRecord::decode(*record, dates);
    } catch (const DecodingError& e) {
        throw e.prefixed("record");
    }
    return binding;
}

JsonValue AccountSwitchTunnelJournalBinding::encode(JsonDateStrategy dates) const
{
    return JsonObjectWriter().set("slot", rawValue(slot)).set("record", record.encode(dates)).take();
}

AccountSwitchTunnelCleanup AccountSwitchTunnelCleanup::empty()
{
    // The list is present but empty, which neither equals an absent list nor encodes like one.
    return AccountSwitchTunnelCleanup{std::nullopt, std::nullopt, std::vector<AccountSwitchTunnelJournalBinding>{},
                                      std::nullopt};
}

AccountSwitchTunnelCleanup AccountSwitchTunnelCleanup::decode(const JsonValue& value, JsonDateStrategy dates)
{
    JsonObjectReader r(value);
    AccountSwitchTunnelCleanup cleanup;
    cleanup.revocation = r.optional<TunnelRevocationInput>("revocation");
    cleanup.clientPublicKeyBase64 = r.optional<std::string>("clientPublicKeyBase64");
    // A missing key and an explicit null both leave journalBindings absent, while [] yields an
    // empty vector.
    if (const JsonValue* list = r.find("journalBindings"); list && !list->is_null()) {
        if (!list->is_array())
            jsondetail::typeMismatch("array", *list);
        std::vector<AccountSwitchTunnelJournalBinding> bindings;
        for (std::size_t i = 0; i < list->size(); ++i) {
            try {
                bindings.push_back(AccountSwitchTunnelJournalBinding::decode((*list)[i], dates));
            } catch (const DecodingError& e) {
                // The index goes on first and the list name second, so the list name ends up
                // outermost. One bad entry fails the whole decode; no partial list is returned.
                throw e.prefixed("[" + std::to_string(i) + "]").prefixed("journalBindings");
            }
        }
        cleanup.journalBindings = std::move(bindings);
    }
    cleanup.issuanceCancellation = r.optional<TunnelIssuanceCancellationBinding>("issuanceCancellation");
    return cleanup;
}

JsonValue AccountSwitchTunnelCleanup::encode(JsonDateStrategy dates) const
{
    JsonObjectWriter w;
    w.setIfPresent("revocation", revocation);
    w.setIfPresent("clientPublicKeyBase64", clientPublicKeyBase64);
    // An empty list is still written, as [], so that decoding gives back an equal object.
    if (journalBindings) {
        JsonValue list = JsonValue::array();
        for (const auto& binding : *journalBindings)
            list.push_back(binding.encode(dates));
        w.set("journalBindings", list);
    }
    w.setIfPresent("issuanceCancellation", issuanceCancellation);
    return w.take();
}

std::vector<AccountSwitchTunnelJournalBinding>
AccountSwitchTunnelCleanup::canonicallyOrdered(std::vector<AccountSwitchTunnelJournalBinding> bindings)
{
    // Slots compare by their text, so reordering the enumerators does not change the result.
    // Bindings B/active, A/pendingRevoke, A/failed come out as A/failed, A/pendingRevoke,
    // B/active; full ties keep their given order.
    std::stable_sort(bindings.begin(), bindings.end(), [](const auto& a, const auto& b) {
        if (a.record.journalId != b.record.journalId)
            return a.record.journalId < b.record.journalId;
        return rawValue(a.slot) < rawValue(b.slot);
    });
    return bindings;
}

} // namespace korvel
